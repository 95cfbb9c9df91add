#include "driver/native/connection_guard.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <unordered_map>
#include <vector>

#include "driver/native/oversize_scanner.h"
#include "driver/native/wire.h"

namespace tarvik::driver::native {
namespace {

using RecvmsgFn = ssize_t (*)(int, msghdr*, int);
using AcceptFn = int (*)(int, sockaddr*, socklen_t*);
using Accept4Fn = int (*)(int, sockaddr*, socklen_t*, int);
using CloseFn = int (*)(int);

// The next definition of a C library function, looked up once.
template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// -1 until armed, then the guarded port (0: any). Plain atomics with constant
// initialisation: close may run before and after every other static object.
std::atomic<int> guarded_port{-1};
std::atomic<int> guarded_connections{0};
std::atomic<bool> tag_drawn{false};
StandInTag tag;

// One guarded connection: its scanner and the bytes held back for the front
// of the next read.
class GuardedConnection {
 public:
  GuardedConnection() : scanner_(tag, kMaxReceiveBytes) {}

  ssize_t Receive(RecvmsgFn next, int fd, msghdr* msg, int flags);

 private:
  std::mutex mutex_;  // the framework reads a connection on one thread at a time
  OversizeScanner scanner_;
  uint8_t held_[OversizeScanner::kMaxHeldBytes] = {};
  size_t held_count_ = 0;
  bool dropped_ = false;
  std::vector<iovec> rest_;  // the caller's buffers behind the held bytes
};

// Copies between a flat buffer and the bytes at `offset` of a buffer list.
void CopyInto(const iovec* iov, size_t count, size_t offset, const uint8_t* from, size_t n) {
  for (size_t i = 0; i < count && n > 0; ++i) {
    if (offset >= iov[i].iov_len) {
      offset -= iov[i].iov_len;
      continue;
    }
    size_t k = std::min(n, iov[i].iov_len - offset);
    std::memcpy(static_cast<uint8_t*>(iov[i].iov_base) + offset, from, k);
    from += k;
    n -= k;
    offset = 0;
  }
}

void CopyOut(const iovec* iov, size_t count, size_t offset, uint8_t* to, size_t n) {
  for (size_t i = 0; i < count && n > 0; ++i) {
    if (offset >= iov[i].iov_len) {
      offset -= iov[i].iov_len;
      continue;
    }
    size_t k = std::min(n, iov[i].iov_len - offset);
    std::memcpy(to, static_cast<const uint8_t*>(iov[i].iov_base) + offset, k);
    to += k;
    n -= k;
    offset = 0;
  }
}

ssize_t GuardedConnection::Receive(RecvmsgFn next, int fd, msghdr* msg, int flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dropped_) {
    errno = ECONNRESET;
    return -1;
  }
  size_t room = 0;
  for (size_t i = 0; i < msg->msg_iovlen; ++i) room += msg->msg_iov[i].iov_len;
  if (room == 0) return next(fd, msg, flags);
  if (room <= held_count_) {
    // The framework reads into buffers of hundreds of bytes at least.
    errno = ENOBUFS;
    return -1;
  }
  // Each read may write the caller's name and control buffers afresh.
  const socklen_t name_room = msg->msg_namelen;
  const size_t control_room = msg->msg_controllen;
  for (;;) {
    // Read behind the held bytes, then put them in front.
    rest_.clear();
    size_t skip = held_count_;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) {
      iovec v = msg->msg_iov[i];
      size_t cut = std::min(skip, v.iov_len);
      skip -= cut;
      if (v.iov_len > cut) {
        rest_.push_back({static_cast<uint8_t*>(v.iov_base) + cut, v.iov_len - cut});
      }
    }
    msghdr tail = *msg;
    tail.msg_namelen = name_room;
    tail.msg_controllen = control_room;
    tail.msg_iov = rest_.data();
    tail.msg_iovlen = rest_.size();
    ssize_t n = next(fd, &tail, flags);
    msg->msg_namelen = tail.msg_namelen;
    msg->msg_controllen = tail.msg_controllen;
    msg->msg_flags = tail.msg_flags;
    if (n < 0) return n;  // errno as set; held bytes wait for the next read
    size_t held = held_count_;
    CopyInto(msg->msg_iov, msg->msg_iovlen, 0, held_, held);
    held_count_ = 0;
    // At the end of the stream the held bytes go on as they are: nothing
    // more can come to make a message of them.
    if (n == 0) return static_cast<ssize_t>(held);
    size_t total = held + static_cast<size_t>(n);
    ScanResult scanned = scanner_.Scan(msg->msg_iov, msg->msg_iovlen, total);
    if (scanned.drop) {
      dropped_ = true;
      errno = ECONNRESET;
      return -1;
    }
    held_count_ = total - scanned.deliver;
    CopyOut(msg->msg_iov, msg->msg_iovlen, scanned.deliver, held_, held_count_);
    if (scanned.deliver > 0) return static_cast<ssize_t>(scanned.deliver);
    // Everything read is held back, and the rest of its frame is on the
    // way: read again (the socket does not block; EAGAIN if not here yet).
  }
}

struct Registry {
  std::mutex mutex;
  std::unordered_map<int, std::shared_ptr<GuardedConnection>> connections;
};

// Never destroyed: a close during the process's exit must still find it.
Registry& Connections() {
  static Registry* registry = new Registry;
  return *registry;
}

std::shared_ptr<GuardedConnection> Find(int fd) {
  if (guarded_connections.load(std::memory_order_acquire) == 0) return nullptr;
  Registry& r = Connections();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.connections.find(fd);
  return it == r.connections.end() ? nullptr : it->second;
}

void Forget(int fd) {
  if (guarded_connections.load(std::memory_order_acquire) == 0) return;
  Registry& r = Connections();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.connections.erase(fd) > 0) guarded_connections.fetch_sub(1, std::memory_order_release);
}

int LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
  }
  return -1;
}

void Accepted(int fd) {
  int port = guarded_port.load(std::memory_order_acquire);
  if (fd < 0 || port < 0) return;
  if (port != 0 && LocalPort(fd) != port) return;
  Registry& r = Connections();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto [it, added] = r.connections.insert_or_assign(fd, std::make_shared<GuardedConnection>());
  if (added) guarded_connections.fetch_add(1, std::memory_order_release);
}

void DrawTag() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (getrandom(tag.data(), tag.size(), 0) != static_cast<ssize_t>(tag.size())) {
      std::random_device device;
      for (uint8_t& b : tag) b = static_cast<uint8_t>(device());
    }
    tag_drawn.store(true, std::memory_order_release);
  });
}

}  // namespace

void GuardAcceptedConnections(int port) {
  DrawTag();
  guarded_port.store(port, std::memory_order_release);
}

std::optional<uint64_t> OversizedRequestSize(std::string_view message) {
  if (!tag_drawn.load(std::memory_order_acquire)) return std::nullopt;
  return ReadStandIn(tag, message);
}

}  // namespace tarvik::driver::native

namespace guard = tarvik::driver::native;

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  static guard::RecvmsgFn next = guard::Next<guard::RecvmsgFn>("recvmsg");
  // Peeks and error-queue reads do not consume the stream.
  if ((flags & (MSG_PEEK | MSG_ERRQUEUE)) == 0) {
    if (auto connection = guard::Find(fd)) return connection->Receive(next, fd, msg, flags);
  }
  return next(fd, msg, flags);
}

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  static guard::AcceptFn next = guard::Next<guard::AcceptFn>("accept");
  int connection = next(fd, address, length);
  guard::Accepted(connection);
  return connection;
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static guard::Accept4Fn next = guard::Next<guard::Accept4Fn>("accept4");
  int connection = next(fd, address, length, flags);
  guard::Accepted(connection);
  return connection;
}

extern "C" int close(int fd) {
  static guard::CloseFn next = guard::Next<guard::CloseFn>("close");
  // Forgotten before the descriptor is free again, so that a socket that
  // gets its number next is never taken for the old connection.
  guard::Forget(fd);
  return next(fd);
}
