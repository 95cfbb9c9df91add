#include "driver/native/url.h"

#include <gtest/gtest.h>

#include <string>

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

// Bytes of no valid character are escaped one by one; the characters
// around them are read as usual.
TEST(ParseURLTest, QuoteEscapesEachBadByte) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  } kCases[] = {
      {"truncated three-byte then ascii", "\xe2\x82z", "\\xe2\\x82z"},
      {"lead byte then valid char", "\xe2\xc3\xa9", "\\xe2\xc3\xa9"},
      {"overlong", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"four-byte printable", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"C1 control", "\xc2\x85", "\\u0085"},
      {"plane 15 private use", "\xf3\xb0\x80\x80", "\\U000f0000"},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(Quote(tc.in), "\"" + tc.want + "\"") << tc.name;
  }
}

}  // namespace
}  // namespace tarvik::driver::native
