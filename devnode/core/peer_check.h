// PeerCheck: whether a gRPC peer is a connection held by a given process on
// this machine.
//
//   PeerCheck peers;
//   peers.AddListener("127.0.0.1", 40123);   // where the node listens
//   if (peers.Check(context->peer(), program_pid).verdict != PeerCheck::kOwned) refuse;
//
// gRPC names the other end of a TCP connection, "ipv4:127.0.0.1:PORT" or
// "ipv6:[::1]:PORT". That end is a socket of some local process: the one
// whose local address is the peer's and whose remote address is where the
// node listens. /proc/net/tcp and /proc/net/tcp6 give that socket's inode,
// and a process holds the socket when one of its /proc/PID/fd links reads
// "socket:[INODE]".
//
// Reading /proc costs far more than a system call's round trip (about 4 ms
// on some machines), so a verdict that a peer is the process's is kept, per
// peer string, for as long as that connection lives. The caller names the
// connection by a handle that stays its own while held (gRPC's per-
// connection auth context): a later check over the same connection reads
// nothing. Over another connection from the same address (the first closed,
// its port taken again) or without a handle, the kept verdict holds only
// while the process still holds its socket: one fd link is read. A verdict
// against is not kept: the process may open a connection from that address
// later. Nothing is kept while the node listens on a wildcard address or on
// more than one port, where two live connections can show one peer string.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sync/mutex.h"

namespace tarvik::devnode {

// Endpoint: an IP address and TCP port; IPv4 addresses are held as
// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d), as a dual-stack socket
// shows them, so that the two forms compare equal.
struct Endpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// TcpSocket: one row of /proc/net/tcp or /proc/net/tcp6.
struct TcpSocket {
  Endpoint local;
  Endpoint remote;
  int state = 0;       // the kernel's TCP state; 0x0A: listening
  uint64_t inode = 0;  // 0 for a connection that is closing
};

// ReadTcpSockets: the rows of `net_dir`/tcp and `net_dir`/tcp6 ("/proc/net",
// or "/proc/PID/net" for the network namespace of process PID); nothing when
// neither table can be read, and then `why`, when given, says what failed.
std::optional<std::vector<TcpSocket>> ReadTcpSockets(const std::string& net_dir,
                                                     std::string* why = nullptr);

// ParsePeer: the endpoint of a gRPC peer string ("ipv4:A.B.C.D:PORT",
// "ipv6:[ADDR]:PORT"); nothing for any other kind (unix sockets, say).
std::optional<Endpoint> ParsePeer(std::string_view peer);

class PeerCheck {
 public:
  enum Verdict {
    kOwned,     // the peer's socket is held by the process
    kNotOwned,  // it is not (or no such connection exists here)
    kUnknown,   // the peer cannot be told: not TCP, or /proc cannot be read
  };
  // Answer: a verdict and, when it is kUnknown, why the peer cannot be told
  // (for a person: what could not be read, and the system's error).
  struct Answer {
    Verdict verdict = kUnknown;
    std::string why;
  };
  // Past this many kept verdicts, those whose socket is gone are dropped.
  static constexpr size_t kMaxKept = 1024;
  // How often a connection is looked for in /proc before it is refused.
  static constexpr int kLooksBeforeRefusing = 3;

  // PeerCheck: over the proc file system mounted at `proc` (tests give a
  // folder laid out like it), keeping at most `max_kept` verdicts.
  explicit PeerCheck(std::string proc = "/proc", size_t max_kept = kMaxKept);

  // TableReader: how the socket tables are read (ReadTcpSockets); tests
  // give one that answers tables of their own, changing from read to read.
  using TableReader = std::function<std::optional<std::vector<TcpSocket>>(
      const std::string& net_dir, std::string* why)>;
  void SetTableReader(TableReader reader);

  // AddListener: the node listens on `host` ("127.0.0.1", "[::1]"; a
  // wildcard or a name stands for any local address) at `port`.
  // RemoveListener: it no longer listens at `port`. Until a listener is
  // added, a connection to any port counts.
  void AddListener(std::string_view host, int port);
  void RemoveListener(int port);

  // Connection: names the connection a request came over, and is never the
  // name of another connection while held; null where there is none. A
  // handle seen with two peer strings names no single connection: from then
  // on handles are ignored.
  using Connection = std::shared_ptr<const void>;

  // Check: whether the connection `peer` is held by process `pid`. A caller
  // that acts on the answer takes only kOwned as a yes: kUnknown means that
  // this process could not look (out of file descriptors, say).
  Answer Check(const std::string& peer, pid_t pid, const Connection& connection = nullptr);

  // Kept: how many verdicts are kept (for tests).
  size_t Kept() const;

 private:
  struct Listener {
    std::optional<Endpoint> exact;  // none: any address
    uint16_t port = 0;
  };
  struct Held {
    pid_t pid = 0;
    std::string fd_link;  // /proc/PID/fd/N
    uint64_t inode = 0;
    Connection connection;  // the connection last seen from the peer
  };
  // Attach: `connection` is the one `peer`'s kept verdict was checked for.
  void Attach(const std::string& peer, const Connection& connection) TARVIK_REQUIRES(mu_);
  // StillHeld: whether the fd link still names the socket.
  bool StillHeld(const Held& held) const;
  // Find: the inodes of the sockets whose local end is `local` and whose
  // remote end is one of `listeners`; nothing when /proc/net cannot be read,
  // and then `why` says what failed.
  std::optional<std::vector<uint64_t>> Find(const Endpoint& local,
                                            const std::vector<Listener>& listeners,
                                            std::string* why) const;

  const std::string proc_;
  const size_t max_kept_;
  TableReader read_tables_;  // set before checks are made
  mutable sync::Mutex mu_;
  std::vector<Listener> listeners_ TARVIK_GUARDED_BY(mu_);
  std::unordered_map<std::string, Held> kept_ TARVIK_GUARDED_BY(mu_);  // by peer string
  bool shared_connections_ TARVIK_GUARDED_BY(mu_) = false;
};

}  // namespace tarvik::devnode
