#include "driver/native/connection_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "driver/native/http2_test_frames.h"

namespace tarvik::driver::native {
namespace {

using namespace http2_frames;
using namespace std::chrono_literals;

constexpr uint32_t k64MiB = 64u << 20;

// A loopback listener; Accept goes through the program's accept4, where the
// guard sees the connection.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }

  // Connect: a client socket and the server's end of it.
  std::pair<int, int> Connect() const {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int server = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    return {client, server};
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void Send(int fd, const std::string& bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Receive: one recvmsg into two buffers; the text read, or errno as a
// negative count.
ssize_t Receive(int fd, std::string& into) {
  char a[7], b[4096];
  iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return -errno;
  into.append(a, std::min<size_t>(n, sizeof a));
  if (static_cast<size_t>(n) > sizeof a) into.append(b, n - sizeof a);
  return n;
}

bool Readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

// Checks that `out` is `in` with the message starting at `at` replaced by
// the stand-in for `announced`.
void ExpectStandIn(const std::string& in, const std::string& out, size_t at, uint32_t announced) {
  ASSERT_EQ(out.size(), in.size());
  EXPECT_EQ(out.substr(0, at), in.substr(0, at));
  EXPECT_EQ(out.substr(at, 5), Prefix(24));
  EXPECT_EQ(OversizedRequestSize(out.substr(at + 5, 24)), announced);
  EXPECT_EQ(out.substr(at + 29), in.substr(at + 29));
}

class ConnectionGuardTest : public ::testing::Test {
 protected:
  void SetUp() override { GuardAcceptedConnections(listener_.port()); }
  Listener listener_;
};

TEST_F(ConnectionGuardTest, StandsInForAnOversizedRequestHoweverTheBytesCome) {
  auto [client, server] = listener_.Connect();
  const std::string head = Preface() + Frame(kFrameHeaders, 4, 1, Lure(20));
  const size_t at = head.size() + 9;
  const std::string in =
      head + Frame(kFrameData, 0, 1, Prefix(k64MiB) + Lure(40)) + Frame(kFrameData, 0, 1, Lure(30));
  std::thread writer([&, client = client] {
    for (size_t i = 0; i < in.size(); i += 3) {
      Send(client, in.substr(i, 3));
      std::this_thread::sleep_for(1ms);
    }
  });
  std::string out;
  while (out.size() < in.size() && Receive(server, out) > 0) {
  }
  writer.join();
  ExpectStandIn(in, out, at, k64MiB);
  close(client);
  close(server);
}

TEST_F(ConnectionGuardTest, HeldBytesWaitForTheRestAndGoOnAtTheEnd) {
  auto [client, server] = listener_.Connect();
  fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
  const std::string first = Preface() + Frame(kFrameData, 0, 1, Prefix(k64MiB) + Lure(35));
  const size_t at = Preface().size() + 9;
  std::string out;
  // The frame's header and three bytes of the prefix: the header goes on,
  // the prefix waits for the rest, and then the read finds nothing.
  Send(client, first.substr(0, at + 3));
  ASSERT_TRUE(Readable(server));
  EXPECT_EQ(Receive(server, out), static_cast<ssize_t>(at));
  EXPECT_EQ(Receive(server, out), -EAGAIN);
  Send(client, first.substr(at + 3));
  ASSERT_TRUE(Readable(server));
  EXPECT_EQ(Receive(server, out), static_cast<ssize_t>(first.size() - at));
  ExpectStandIn(first, out, at, k64MiB);

  // A prefix cut short by the end of the stream goes on as it came.
  std::string last = Frame(kFrameData, 0, 3, Prefix(k64MiB) + Lure(35)).substr(0, 11);
  out.clear();
  Send(client, last);
  shutdown(client, SHUT_WR);
  ASSERT_TRUE(Readable(server));
  while (Receive(server, out) != 0) {
    ASSERT_TRUE(Readable(server));
  }
  EXPECT_EQ(out, last);
  close(client);
  close(server);
}

TEST_F(ConnectionGuardTest, AConnectionThatCannotBeGuardedFails) {
  // The prefix spans two frames, too late to stand in for it.
  auto [client, server] = listener_.Connect();
  std::string big = Prefix(k64MiB) + Lure(40);
  Send(client, Preface() + Frame(kFrameData, 0, 1, big.substr(0, 3)) +
                   Frame(kFrameData, 0, 1, big.substr(3)));
  std::string out;
  ssize_t n = 0;
  while ((n = Receive(server, out)) > 0) {
  }
  EXPECT_EQ(n, -ECONNRESET);
  EXPECT_EQ(Receive(server, out), -ECONNRESET);
  EXPECT_LT(out.size(), Preface().size() + 9 + 3 + 9 + 2);  // the message never got through
  close(client);
  close(server);
}

TEST_F(ConnectionGuardTest, OtherConnectionsAreLeftAlone) {
  Listener other;  // accepted on a port the guard does not watch
  auto [client, server] = other.Connect();
  const std::string in = Preface() + Frame(kFrameData, 0, 1, Prefix(k64MiB) + Lure(40));
  Send(client, in);
  std::string out;
  while (out.size() < in.size() && Receive(server, out) > 0) {
  }
  EXPECT_EQ(out, in);
  EXPECT_FALSE(OversizedRequestSize(in.substr(Preface().size() + 14, 24)).has_value());
  close(client);
  close(server);
}

}  // namespace
}  // namespace tarvik::driver::native
