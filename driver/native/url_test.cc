#include "driver/native/url.h"

#include <gtest/gtest.h>

#include "driver/native/native_driver.h"

namespace tarvik::driver::native {
namespace {

TEST(ParseURLTest, Table) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* error;  // empty: parses
  } cases[] = {
      {"tcp://127.0.0.1:7000", "tcp", "127.0.0.1:7000", ""},
      {"TCP://127.0.0.1:7000", "tcp", "127.0.0.1:7000", ""},
      {"tcp://127.0.0.1:7000/a/b?x=1#frag", "tcp", "127.0.0.1:7000", ""},
      {"tcp://[::1]:7000", "tcp", "[::1]:7000", ""},
      {"tcp://user:secret@node:7000", "tcp", "node:7000", ""},
      {"tcp://node", "tcp", "node", ""},
      {"udp://127.0.0.1:7000", "udp", "127.0.0.1:7000", ""},
      {"localhost:7000", "localhost", "", ""},
      {"127.0.0.1:7000", "", "",
       "parse \"127.0.0.1:7000\": first path segment in URL cannot contain colon"},
      {":7000", "", "", "parse \":7000\": missing protocol scheme"},
      {"tcp://[::1:7000", "", "", "parse \"tcp://[::1:7000\": missing ']' in host"},
      {"tcp://node:70x0", "", "", "parse \"tcp://node:70x0\": invalid port \":70x0\" after host"},
      {"tcp://node:7000\n", "", "",
       "parse \"tcp://node:7000\\n\": invalid control character in URL"},
      {"a\"b\\c:1", "", "",
       "parse \"a\\\"b\\\\c:1\": first path segment in URL cannot contain colon"},
      {"tcp://no de:1", "", "", "parse \"tcp://no de:1\": invalid character \" \" in host name"},
      {"tcp://node:1/%zz", "", "", "parse \"tcp://node:1/%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    URLResult r = ParseURL(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(r.url.scheme, c.scheme) << c.text;
    EXPECT_EQ(r.url.host, c.host) << c.text;
  }
}

TEST(ParseURLTest, QuoteEscapes) {
  EXPECT_EQ(Quote("a\tb\x01\x7f\xff\u00e9\u2028"), "\"a\\tb\\x01\\x7f\\xff\u00e9\\u2028\"");
}

TEST(PingTimeoutTest, Table) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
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

}  // namespace
}  // namespace tarvik::driver::native
