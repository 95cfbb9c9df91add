/*
 * Runs three parsers of start-up settings over tables of texts, each row pairing an input with the
 * result it must give. The timeout and thread-count tables are pure text checks, while the port
 * table also opens real sockets on loopback, so it needs a port that is truly taken. The tables
 * share no state.
 */
#include "driver/native/native_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "driver/native/native_code_service.h"

namespace tarvik::driver::native {
namespace {

TEST(PingTimeoutTest, Table) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // The saturating rows sit on the edge of INT64_MAX / 1'000'000'000 = 9223372036: that many
  // seconds still fits, one more clamps. A text too big for int64 itself fails earlier, while
  // digits accumulate, and so gives the default instead.
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"", seconds(3)},
      {"10", seconds(10)},
      {"+10", seconds(10)},
      {"0", seconds(0)},
      {"-5", seconds(-5)},
      {"10s", seconds(3)},
      {" 10", seconds(3)},
      {"1.5", seconds(3)},
      {"ten", seconds(3)},
      {"+", seconds(3)},
      {"9223372036", seconds(9223372036)},
      {"9223372037", nanoseconds(INT64_MAX)},  // beyond a nanosecond count: saturates
      {"-9223372037", nanoseconds(INT64_MIN)},
      {"9223372036854775808", seconds(3)},  // not a 64-bit integer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePingTimeout(c.text).count(), c.want.count()) << '"' << c.text << '"';
  }
}

TEST(ListenErrorTest, Table) {
  // A port held by a listening socket of this test.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // The port stays zero, so the system picks a free one and getsockname below must read it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string in_use = std::to_string(ntohs(addr.sin_port));

  // "000070000" has five significant digits, so its value is compared with 65535; the 23 nines are
  // refused by digit count alone, before std::stoul could throw. "0x10" is not all digits, so it
  // reaches getaddrinfo as a service name.
  struct Case {
    std::string port;
    std::string error;  // a prefix when it ends in "*"; empty: can listen
  } cases[] = {
      {"0", ""},
      {"+0", ""},
      {in_use, "listen on 127.0.0.1:" + in_use + ": Address already in use"},
      // Numbers beyond the port range must not wrap around or mean "any".
      {"65536", "listen on 127.0.0.1:65536: invalid port"},
      {"70000", "listen on 127.0.0.1:70000: invalid port"},
      {"000070000", "listen on 127.0.0.1:000070000: invalid port"},
      {"99999999999999999999999", "listen on 127.0.0.1:99999999999999999999999: invalid port"},
      {"-1", "listen on 127.0.0.1:-1: invalid port"},
      {" 7000", "listen on 127.0.0.1: 7000: invalid port"},
      {"7000 ", "listen on 127.0.0.1:7000 : invalid port"},
      {"0x10", "listen on 127.0.0.1:0x10: bad port: *"},
      {"seven", "listen on 127.0.0.1:seven: bad port: *"},
  };
  for (const Case& c : cases) {
    std::string got = ListenError(c.port);
    // The text after "bad port: " comes from gai_strerror, so only the part before the star is
    // compared.
    if (!c.error.empty() && c.error.back() == '*') {
      EXPECT_EQ(got.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1))
          << '"' << c.port << '"';
    } else {
      EXPECT_EQ(got, c.error) << '"' << c.port << '"';
    }
  }
  // Closed only after the loop, since the in_use row needs the port still held.
  close(held);
}

TEST(CallThreadsTest, Table) {
  struct Case {
    const char* text;
    int threads;  // 0: refused
  } cases[] = {
      {"", kDefaultCallThreads},
      {"1", 1},
      {"64", 64},
      {"1024", 1024},
      {"0", 0},
      {"1025", 0},
      {"-3", 0},
      {"+4", 0},
      {" 4", 0},
      {"4 ", 0},
      {"4x", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    code::Result<int> threads = ParseCallThreads(c.text);
    if (c.threads > 0) {
      // ASSERT, not EXPECT: a refused text must end the test before *threads is read.
      ASSERT_TRUE(threads.ok()) << c.text << ": " << threads.err().text();
      EXPECT_EQ(*threads, c.threads) << c.text;
    } else {
      EXPECT_THAT(threads.err().text(),
                  ::testing::HasSubstr("TARVIK_CALL_THREADS: want a whole number"))
          << c.text;
    }
  }
}

}  // namespace
}  // namespace tarvik::driver::native
