#include "devnode/core/peer_check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace tarvik::devnode {
namespace {

// Mapped: the IPv4-mapped IPv6 form of a 4-byte address.
std::array<uint8_t, 16> Mapped(const uint8_t (&v4)[4]) {
  std::array<uint8_t, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

// ParseAddress: an IPv4 or IPv6 address in text (no brackets, no port).
std::optional<std::array<uint8_t, 16>> ParseAddress(const std::string& text) {
  uint8_t v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) return Mapped(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// PercentDecoded: `text` with its %XX escapes decoded (gRPC writes an
// IPv6 peer's brackets as %5B and %5D); a '%' that starts no escape (an
// IPv6 zone written plainly) stays as it is.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = i + 2 < text.size() && text[i] == '%' ? HexDigit(text[i + 1]) : -1;
    int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
    if (low < 0) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// ParseHexWord: 8 hex digits, as /proc/net/tcp prints a 32-bit word of an
// address: the word as this machine holds it in memory, so its bytes in
// memory are the address's bytes in network order.
bool ParseHexWord(std::string_view hex, uint8_t* bytes) {
  if (hex.size() != 8) return false;
  uint32_t word = 0;
  for (char c : hex) {
    int d = HexDigit(c);
    if (d < 0) return false;
    word = word << 4 | static_cast<uint32_t>(d);
  }
  std::memcpy(bytes, &word, 4);
  return true;
}

// ParseProcEndpoint: an address of /proc/net/tcp ("0100007F:1F90") or
// /proc/net/tcp6 (32 hex digits, a colon, the port in hex).
std::optional<Endpoint> ParseProcEndpoint(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  Endpoint out;
  if (address.size() == 8) {
    uint8_t v4[4];
    if (!ParseHexWord(address, v4)) return std::nullopt;
    out.address = Mapped(v4);
  } else if (address.size() == 32) {
    for (size_t i = 0; i < 4; ++i) {
      if (!ParseHexWord(address.substr(i * 8, 8), out.address.data() + i * 4)) {
        return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  if (port.size() != 4) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = value << 4 | static_cast<unsigned>(d);
  }
  out.port = static_cast<uint16_t>(value);
  return out;
}

bool AllZero(const std::array<uint8_t, 16>& address) {
  return std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; }) ||
         address == Mapped({0, 0, 0, 0});
}

std::string SocketLink(uint64_t inode) { return "socket:[" + std::to_string(inode) + "]"; }

// ReadLink: where the symbolic link `path` (relative to `dir`) points; empty
// when it cannot be read.
std::string ReadLink(int dir, const char* path) {
  char buffer[64];
  ssize_t n = ::readlinkat(dir, path, buffer, sizeof buffer);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

std::optional<Endpoint> ParsePeer(std::string_view peer) {
  bool v4 = peer.starts_with("ipv4:");
  bool v6 = peer.starts_with("ipv6:");
  if (!v4 && !v6) return std::nullopt;
  std::string rest = PercentDecoded(peer.substr(5));
  size_t colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = rest.substr(0, colon);
  std::optional<uint16_t> port = ParsePort(std::string_view(rest).substr(colon + 1));
  if (!port) return std::nullopt;
  std::array<uint8_t, 16> address{};
  if (v4) {
    uint8_t bytes[4];
    if (inet_pton(AF_INET, host.c_str(), bytes) != 1) return std::nullopt;
    address = Mapped(bytes);
  } else {
    if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    // A link-local address's zone names an interface, not the address.
    if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
    if (inet_pton(AF_INET6, host.c_str(), address.data()) != 1) return std::nullopt;
  }
  return Endpoint{address, *port};
}

std::optional<std::vector<TcpSocket>> ReadTcpSockets(const std::string& net_dir, std::string* why) {
  std::vector<TcpSocket> out;
  bool read_any = false;
  std::string failures;
  for (const char* table : {"/tcp", "/tcp6"}) {
    errno = 0;
    std::ifstream in(net_dir + table);
    if (!in) {
      int err = errno;
      failures += (failures.empty() ? "cannot read " : ", nor ") + net_dir + table + ": " +
                  (err != 0 ? std::strerror(err) : "unknown error");
      continue;
    }
    read_any = true;
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
      // retrnsmt uid timeout inode ..."
      std::istringstream fields(line);
      std::string slot, local_text, remote_text, state_text, skip;
      uint64_t inode = 0;
      fields >> slot >> local_text >> remote_text >> state_text;
      for (int i = 0; i < 5; ++i) fields >> skip;  // queues .. timeout
      fields >> inode;
      if (!fields) continue;
      std::optional<Endpoint> local = ParseProcEndpoint(local_text);
      std::optional<Endpoint> remote = ParseProcEndpoint(remote_text);
      if (!local || !remote) continue;
      TcpSocket socket;
      socket.local = *local;
      socket.remote = *remote;
      socket.state = static_cast<int>(std::strtol(state_text.c_str(), nullptr, 16));
      socket.inode = inode;
      out.push_back(socket);
    }
  }
  if (!read_any) {
    if (why != nullptr) *why = failures;
    return std::nullopt;
  }
  return out;
}

PeerCheck::PeerCheck(std::string proc, size_t max_kept)
    : proc_(std::move(proc)), max_kept_(max_kept), read_tables_(ReadTcpSockets) {}

void PeerCheck::SetTableReader(TableReader reader) { read_tables_ = std::move(reader); }

void PeerCheck::AddListener(std::string_view host, int port) {
  if (port <= 0 || port > 65535) return;
  Listener listener;
  listener.port = static_cast<uint16_t>(port);
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (std::optional<std::array<uint8_t, 16>> address = ParseAddress(name);
      address && !AllZero(*address)) {
    listener.exact = Endpoint{*address, listener.port};
  }
  sync::MutexLock lock(&mu_);
  listeners_.push_back(listener);
  kept_.clear();
}

void PeerCheck::RemoveListener(int port) {
  sync::MutexLock lock(&mu_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.port == port; });
  kept_.clear();
}

size_t PeerCheck::Kept() const {
  sync::MutexLock lock(&mu_);
  return kept_.size();
}

bool PeerCheck::StillHeld(const Held& held) const {
  return ReadLink(AT_FDCWD, held.fd_link.c_str()) == SocketLink(held.inode);
}

std::optional<std::vector<uint64_t>> PeerCheck::Find(const Endpoint& local,
                                                     const std::vector<Listener>& listeners,
                                                     std::string* why) const {
  std::optional<std::vector<TcpSocket>> sockets = read_tables_(proc_ + "/net", why);
  if (!sockets) return std::nullopt;
  std::vector<uint64_t> inodes;
  for (const TcpSocket& socket : *sockets) {
    if (socket.inode == 0 || !(socket.local == local)) continue;
    bool to_node = listeners.empty();
    for (const Listener& listener : listeners) {
      to_node = to_node || (listener.exact ? socket.remote == *listener.exact
                                           : socket.remote.port == listener.port);
    }
    if (to_node) inodes.push_back(socket.inode);
  }
  return inodes;
}

void PeerCheck::Attach(const std::string& peer, const Connection& connection) {
  auto it = kept_.find(peer);
  if (it == kept_.end() || connection == nullptr || shared_connections_) return;
  for (auto& [other, held] : kept_) {
    if (other != peer && held.connection == connection) shared_connections_ = true;
  }
  if (shared_connections_) {
    for (auto& kv : kept_) kv.second.connection.reset();
    return;
  }
  it->second.connection = connection;
}

PeerCheck::Answer PeerCheck::Check(const std::string& peer, pid_t pid,
                                   const Connection& connection) {
  std::vector<Listener> listeners;
  bool keep = false;
  std::optional<Held> held;
  {
    sync::MutexLock lock(&mu_);
    // One listener at one address: no two live connections share a peer
    // string, so a socket the process still holds is the one that sent.
    keep = listeners_.size() == 1 && listeners_[0].exact.has_value();
    if (auto it = kept_.find(peer); keep && it != kept_.end() && it->second.pid == pid) {
      // The very connection checked before: it is still the process's.
      if (connection != nullptr && it->second.connection == connection) return {kOwned, ""};
      held = it->second;
    }
    listeners = listeners_;
  }
  if (held) {
    bool still = StillHeld(*held);
    sync::MutexLock lock(&mu_);
    auto it = kept_.find(peer);
    if (it != kept_.end() && it->second.inode == held->inode) {
      if (still) {
        Attach(peer, connection);
        return {kOwned, ""};
      }
      kept_.erase(it);
    } else if (still) {
      return {kOwned, ""};
    }
  }

  std::optional<Endpoint> local = ParsePeer(peer);
  if (!local) return {kUnknown, "the peer \"" + peer + "\" is not a TCP connection"};
  // /proc/net/tcp is read in pieces while sockets come and go, so a row can
  // be missed when the table changes between two reads: a connection found
  // nowhere is looked for again before it is refused.
  auto look = [&]() -> Answer {
    std::string why;
    std::optional<std::vector<uint64_t>> inodes = Find(*local, listeners, &why);
    if (!inodes) return {kUnknown, why};
    if (inodes->empty()) return {kNotOwned, ""};
    std::string fd_dir = proc_ + "/" + std::to_string(pid) + "/fd";
    int dir_fd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
      int err = errno;
      if (err == ENOENT) return {kNotOwned, ""};
      return {kUnknown, "cannot read " + fd_dir + ": " + std::strerror(err)};
    }
    DIR* dir = ::fdopendir(dir_fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(dir_fd);
      return {kUnknown, "cannot read " + fd_dir + ": " + std::strerror(err)};
    }
    std::vector<uint64_t> found;
    Held mine;
    mine.pid = pid;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string link = ReadLink(dir_fd, entry->d_name);
      for (uint64_t inode : *inodes) {
        if (link == SocketLink(inode) &&
            std::find(found.begin(), found.end(), inode) == found.end()) {
          found.push_back(inode);
          mine.fd_link = fd_dir + "/" + entry->d_name;
          mine.inode = inode;
        }
      }
    }
    ::closedir(dir);
    // Where more than one connection shows this peer (a wildcard listener),
    // the request may have come over any of them: all must be the process's.
    if (found.size() != inodes->size()) return {kNotOwned, ""};
    if (keep && inodes->size() == 1) {
      sync::MutexLock lock(&mu_);
      if (kept_.size() >= max_kept_) {
        // Dropping the dead also lets go of their connections' handles.
        std::erase_if(kept_, [&](const auto& kv) { return !StillHeld(kv.second); });
        if (kept_.size() >= max_kept_) kept_.clear();
      }
      kept_[peer] = std::move(mine);
      Attach(peer, connection);
    }
    return {kOwned, ""};
  };
  Answer answer = look();
  for (int again = 0; again < kLooksBeforeRefusing - 1 && answer.verdict == kNotOwned; ++again) {
    answer = look();
  }
  return answer;
}

}  // namespace tarvik::devnode
