// Test helper: an HTTP/2 client driven frame by frame over a real socket, to
// send a server what a hostile local process would (streams held open,
// oversized messages, frames out of order) without a client library's
// manners. It honours the server's flow-control windows unless told not to,
// acknowledges its settings and notes resets and the end of the
// connection; it never decodes what the server answers beyond that.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace tarvik::driver::native::http2_test {

inline constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6,
                         kGoAway = 7, kWindowUpdate = 8;
inline constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4, kPadded = 8;
inline constexpr size_t kMaxFrame = 16384;  // the protocol's default, which gRPC keeps

inline std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n),
                   static_cast<char>(type),
                   static_cast<char>(flags),
                   static_cast<char>((stream >> 24) & 0x7f),
                   static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8),
                   static_cast<char>(stream)};
  f.append(payload);
  return f;
}

// A message prefix: not compressed, `length` bytes follow.
inline std::string Prefix(uint32_t length) {
  return {0, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

// HPACK: an integer with an N-bit prefix, and a literal header field that is
// not indexed (no Huffman coding).
inline std::string HpackInt(uint64_t value, int prefix_bits, uint8_t first) {
  std::string out;
  uint64_t max = (1u << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return out;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

inline std::string Literal(std::string_view name, std::string_view value) {
  return HpackInt(0, 4, 0) + HpackInt(name.size(), 7, 0) + std::string(name) +
         HpackInt(value.size(), 7, 0) + std::string(value);
}

// The header block of a gRPC request to `path`, with `pad_bytes` more in a
// header of no meaning.
inline std::string RequestHeaders(std::string_view path, size_t pad_bytes = 0) {
  std::string block = Literal(":method", "POST") + Literal(":scheme", "http") +
                      Literal(":path", path) + Literal(":authority", "localhost") +
                      Literal("content-type", "application/grpc") + Literal("te", "trailers");
  if (pad_bytes > 0) block += Literal("x-pad", std::string(pad_bytes, 'a'));
  return block;
}

class RawConnection {
 public:
  enum class Sent { kAll, kStalled, kReset, kClosed };

  // Open: connects to 127.0.0.1:`port`, sends the preface and empty
  // settings, and unless `rush` waits for the server's settings and
  // acknowledges them, as a client does before it opens streams; nullptr
  // when the connection is refused.
  static std::unique_ptr<RawConnection> Open(int port, bool rush = false) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) close(fd);
      return nullptr;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::unique_ptr<RawConnection> c(new RawConnection(fd));
    c->Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(kSettings, 0, 0, ""));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rush && !c->settled_ && !c->closed_ && std::chrono::steady_clock::now() < deadline) {
      c->Pump(std::chrono::milliseconds(100));
    }
    c->Send("");  // the acknowledgement
    return c;
  }

  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool closed() const { return closed_; }
  bool reset(uint32_t stream) const { return resets_.count(stream) != 0; }
  // how: how the server ended `stream` ("RST_STREAM code N", "answered"),
  // or the connection ("GOAWAY code N"), or "" while it has not.
  std::string how(uint32_t stream) const {
    auto it = ends_.find(stream);
    if (it != ends_.end()) return it->second;
    return going_away_ ? goaway_ : "";
  }

  // Send: bytes as they are, whatever the windows, after the answers owed
  // to the server; false once the connection is gone.
  bool Send(std::string_view bytes) {
    while (!pending_.empty() && !closed_) {
      std::string owed;
      owed.swap(pending_);
      Write(owed);
    }
    return Write(bytes);
  }

 private:
  // Write: bytes as they are; answers owed meanwhile wait in pending_, so
  // that no frame is cut by another.
  bool Write(std::string_view bytes) {
    while (!bytes.empty() && !closed_) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The server is not reading: read what it says meanwhile, so that
        // neither side waits on the other's full buffer.
        if (!Pump(std::chrono::milliseconds(50)) && !WaitWritable(5000)) closed_ = true;
      } else {
        closed_ = true;
      }
    }
    return !closed_;
  }

 public:
  // Headers: opens `stream` as a request to `path`.
  bool Headers(uint32_t stream, std::string_view path, size_t pad_bytes = 0,
               bool end_stream = false) {
    windows_[stream] = initial_window_;
    uint8_t flags = kEndHeaders | (end_stream ? kEndStream : 0);
    return Send(Frame(kHeaders, flags, stream, RequestHeaders(path, pad_bytes)));
  }

  // Message: a gRPC message of `prefix` + `filler` bytes ('m') on `stream`,
  // of which the last `held_back` bytes are not sent, in DATA frames within
  // the windows. Gives up once no window opens for `stall`, or the stream
  // or connection ends.
  Sent Message(uint32_t stream, const std::string& head, uint64_t filler, bool end_stream,
               uint64_t held_back = 0,
               std::chrono::milliseconds stall = std::chrono::milliseconds(2000)) {
    uint64_t total = head.size() + filler - held_back;
    uint64_t sent = 0;
    std::string chunk;
    auto last_progress = std::chrono::steady_clock::now();
    while (sent < total) {
      if (closed_) return Sent::kClosed;
      if (reset(stream)) return Sent::kReset;
      int64_t room = std::min<int64_t>(connection_window_, windows_[stream]);
      if (room <= 0) {
        Pump(std::chrono::milliseconds(20));
        if (std::chrono::steady_clock::now() - last_progress > stall) return Sent::kStalled;
        continue;
      }
      size_t n = static_cast<size_t>(
          std::min<uint64_t>({kMaxFrame, total - sent, static_cast<uint64_t>(room)}));
      chunk.clear();
      for (size_t i = 0; i < n; ++i) {
        uint64_t at = sent + i;
        chunk.push_back(at < head.size() ? head[at] : 'm');
      }
      bool last = sent + n == total && end_stream && held_back == 0;
      if (!Send(Frame(kData, last ? kEndStream : 0, stream, chunk))) return Sent::kClosed;
      sent += n;
      connection_window_ -= static_cast<int64_t>(n);
      windows_[stream] -= static_cast<int64_t>(n);
      last_progress = std::chrono::steady_clock::now();
      Pump(std::chrono::milliseconds(0));
    }
    return Sent::kAll;
  }

  // Pump: reads and handles what the server sent, waiting at most `wait`
  // for the first byte; false once the connection is gone.
  bool Pump(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (!closed_ && poll(&p, 1, timeout) > 0) {
      timeout = 0;
      char buf[65536];
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        closed_ = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
      Parse();
    }
    return !closed_;
  }

 private:
  explicit RawConnection(int fd) : fd_(fd) {}

  bool WaitWritable(int ms) {
    pollfd p{fd_, POLLOUT, 0};
    return poll(&p, 1, ms) > 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
  }

  static uint32_t Be32(const std::string& s, size_t at) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
  }

  void Parse() {
    while (in_.size() >= 9) {
      size_t len = (static_cast<size_t>(static_cast<uint8_t>(in_[0])) << 16) |
                   (static_cast<size_t>(static_cast<uint8_t>(in_[1])) << 8) |
                   static_cast<uint8_t>(in_[2]);
      if (in_.size() < 9 + len) return;
      uint8_t type = static_cast<uint8_t>(in_[3]);
      uint8_t flags = static_cast<uint8_t>(in_[4]);
      uint32_t stream = Be32(in_, 5) & 0x7fffffff;
      std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      if (type == kSettings && (flags & kAck) == 0) {
        for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
          int id = (static_cast<uint8_t>(payload[i]) << 8) | static_cast<uint8_t>(payload[i + 1]);
          if (id == 4) {  // initial window size: applies to open streams too
            int64_t value = Be32(payload, i + 2);
            for (auto& [s, w] : windows_) w += value - initial_window_;
            initial_window_ = value;
          }
        }
        pending_ += Frame(kSettings, kAck, 0, "");
        settled_ = true;
      } else if (type == kPing && (flags & kAck) == 0) {
        pending_ += Frame(kPing, kAck, 0, payload);
      } else if (type == kWindowUpdate && payload.size() == 4) {
        int64_t inc = Be32(payload, 0) & 0x7fffffff;
        if (stream == 0) {
          connection_window_ += inc;
        } else {
          windows_[stream] += inc;
        }
      } else if (type == kRstStream) {
        resets_.insert(stream);
        if (payload.size() == 4)
          ends_[stream] = "RST_STREAM code " + std::to_string(Be32(payload, 0));
      } else if (type == kHeaders && (flags & kEndStream) != 0) {
        resets_.insert(stream);  // answered: the stream is over for the sender
        ends_[stream] = "answered";
      } else if (type == kGoAway) {
        going_away_ = true;
        if (payload.size() >= 8) goaway_ = "GOAWAY code " + std::to_string(Be32(payload, 4));
      }
    }
  }

  int fd_;
  bool closed_ = false;
  bool going_away_ = false;
  bool settled_ = false;  // the server's settings arrived
  std::string in_;
  std::string pending_;  // frames owed to the server (acknowledgements)
  int64_t initial_window_ = 65535;
  int64_t connection_window_ = 65535;
  std::map<uint32_t, int64_t> windows_;
  std::set<uint32_t> resets_;
  std::map<uint32_t, std::string> ends_;
  std::string goaway_;
};

}  // namespace tarvik::driver::native::http2_test
