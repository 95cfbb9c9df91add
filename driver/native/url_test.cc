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
      // Addresses that parse.
      {"tcp://127.0.0.1:7000", "tcp", "127.0.0.1:7000", ""},
      {"TCP://127.0.0.1:7000", "tcp", "127.0.0.1:7000", ""},
      {"tcp://127.0.0.1:7000/a/b?x=1#frag", "tcp", "127.0.0.1:7000", ""},
      {"tcp://[::1]:7000", "tcp", "[::1]:7000", ""},
      {"tcp://user:secret@node:7000", "tcp", "node:7000", ""},
      {"tcp://a@b@node:7000", "tcp", "node:7000", ""},  // the host follows the last "@"
      {"tcp://node", "tcp", "node", ""},
      {"tcp://node:", "tcp", "node:", ""},  // an empty port is a port
      {"udp://127.0.0.1:7000", "udp", "127.0.0.1:7000", ""},
      {"TCP+X.y-1://h", "tcp+x.y-1", "h", ""},
      {"/a:b", "", "", ""},  // a colon after the first segment is fine
      {"a/b:c", "", "", ""},
      {"//h:1/x", "", "h:1", ""},
      // c, e: a scheme and a rest without "/" is opaque and not checked.
      {"localhost:7000", "localhost", "", ""},
      {"tcp:h%zz:x y", "tcp", "", ""},
      {"tcp:", "tcp", "", ""},
      // d: the query is never checked.
      {"tcp://127.0.0.1:7000?%zz", "tcp", "127.0.0.1:7000", ""},
      {"tcp://h:1?%zz#f", "tcp", "h:1", ""},
      // a, b: the fragment is cut off first; control bytes count only before it.
      {"tcp://h:1#a\nb", "tcp", "h:1", ""},
      {"tcp://h:1#a#b%41", "tcp", "h:1", ""},
      // f: host bytes and escapes.
      {"tcp://%25:1", "tcp", "%25:1", ""},
      {"tcp://%c3%a9:1", "tcp", "%c3%a9:1", ""},
      {"tcp://h\xc3\xa9:1", "tcp", "h\xc3\xa9:1", ""},
      {"tcp://<h>\"[]!$&'()*+,;=_~.-:1", "tcp", "<h>\"[]!$&'()*+,;=_~.-:1", ""},
      // f: an IPv6 zone after "%25" may escape a blank or a host byte.
      {"tcp://[fe80::1%25en0]:7000", "tcp", "[fe80::1%25en0]:7000", ""},
      {"tcp://[fe80::1%25a%20b%41]:1", "tcp", "[fe80::1%25a%20b%41]:1", ""},
      {"tcp://[a]b]:1", "tcp", "[a]b]:1", ""},  // the last "]" closes the literal
      // f: user information.
      {"tcp://u%41:p%c3%a9@h:1", "tcp", "h:1", ""},
      {"tcp://!$&'()*+,;=_~.-:%25@h", "tcp", "h", ""},
      // g: the path's bytes are not checked, only its escapes.
      {"tcp://h:1/a b/%e9\xff", "tcp", "h:1", ""},
      {"tcp://h:1/a:b", "tcp", "h:1", ""},

      // b: control bytes.
      {"tcp://node:7000\n", "", "",
       "parse \"tcp://node:7000\\n\": net/url: invalid control character in URL"},
      {"tcp://no\x7f"
       "de:1#f",
       "", "", "parse \"tcp://no\\x7fde:1\": net/url: invalid control character in URL"},
      // c: the scheme.
      {":7000", "", "", "parse \":7000\": missing protocol scheme"},
      {"1tcp://h:1", "", "",
       "parse \"1tcp://h:1\": first path segment in URL cannot contain colon"},
      {"tc_p://h:1", "", "",
       "parse \"tc_p://h:1\": first path segment in URL cannot contain colon"},
      // e: no scheme and a colon in the first segment.
      {"127.0.0.1:7000", "", "",
       "parse \"127.0.0.1:7000\": first path segment in URL cannot contain colon"},
      {"a\"b\\c:1", "", "",
       "parse \"a\\\"b\\\\c:1\": first path segment in URL cannot contain colon"},
      {"a:b?x#y", "a", "", ""},
      {"1:2/x?y#z", "", "", "parse \"1:2/x?y\": first path segment in URL cannot contain colon"},
      // f: the bracket and the port come before the host's bytes.
      {"tcp://[::1:7000", "", "", "parse \"tcp://[::1:7000\": missing ']' in host"},
      {"tcp://[::1]x", "", "", "parse \"tcp://[::1]x\": invalid port \"x\" after host"},
      {"tcp://[::1]:7a", "", "", "parse \"tcp://[::1]:7a\": invalid port \":7a\" after host"},
      {"tcp://node:70x0", "", "", "parse \"tcp://node:70x0\": invalid port \":70x0\" after host"},
      {"tcp://a b:x", "", "", "parse \"tcp://a b:x\": invalid port \":x\" after host"},
      {"tcp://h:1\xc3\xa9", "", "",
       "parse \"tcp://h:1\xc3\xa9\": invalid port \":1\xc3\xa9\" after host"},
      // f: the host's escapes and bytes, left to right.
      {"tcp://no de:1", "", "", "parse \"tcp://no de:1\": invalid character \" \" in host name"},
      {"tcp://h{:1", "", "", "parse \"tcp://h{:1\": invalid character \"{\" in host name"},
      {"tcp://a%zz b:1", "", "", "parse \"tcp://a%zz b:1\": invalid URL escape \"%zz\""},
      {"tcp://a b%zz:1", "", "", "parse \"tcp://a b%zz:1\": invalid character \" \" in host name"},
      {"tcp://%41:1", "", "", "parse \"tcp://%41:1\": invalid URL escape \"%41\""},
      {"tcp://h%7f:1", "", "", "parse \"tcp://h%7f:1\": invalid URL escape \"%7f\""},
      {"tcp://h%4", "", "", "parse \"tcp://h%4\": invalid URL escape \"%4\""},
      {"tcp://[fe80::1%25%c3]:1", "", "",
       "parse \"tcp://[fe80::1%25%c3]:1\": invalid URL escape \"%c3\""},
      {"tcp://[fe80::1%25a%2F]:1", "", "",
       "parse \"tcp://[fe80::1%25a%2F]:1\": invalid URL escape \"%2F\""},
      {"tcp://[fe80::1%25a b]:1", "", "",
       "parse \"tcp://[fe80::1%25a b]:1\": invalid character \" \" in host name"},
      {"tcp://[%41%25x]:1", "", "", "parse \"tcp://[%41%25x]:1\": invalid URL escape \"%41\""},
      // f: the host is checked before the user information.
      {"tcp://u%zz@h:x", "", "", "parse \"tcp://u%zz@h:x\": invalid port \":x\" after host"},
      {"tcp+x://u%zz@h:1", "", "", "parse \"tcp+x://u%zz@h:1\": invalid URL escape \"%zz\""},
      {"tcp://u v@h:1", "", "", "parse \"tcp://u v@h:1\": net/url: invalid userinfo"},
      {"tcp://u\xc3\xa9@h:1", "", "", "parse \"tcp://u\xc3\xa9@h:1\": net/url: invalid userinfo"},
      {"tcp://u#%zz@h:1", "", "",
       "parse \"tcp://u#%zz@h:1\": invalid URL escape \"%zz\""},  // "#" cuts first
      {"tcp://u%4:x@h:1", "", "", "parse \"tcp://u%4:x@h:1\": invalid URL escape \"%4\""},
      {"tcp://u:p:q%2@h", "", "", "parse \"tcp://u:p:q%2@h\": invalid URL escape \"%2\""},
      // g: the path's escapes: "%" and at most two bytes, as written.
      {"tcp://node:1/%zz", "", "", "parse \"tcp://node:1/%zz\": invalid URL escape \"%zz\""},
      {"tcp://h:1/a%2", "", "", "parse \"tcp://h:1/a%2\": invalid URL escape \"%2\""},
      {"tcp://h:1/a%", "", "", "parse \"tcp://h:1/a%\": invalid URL escape \"%\""},
      {"tcp://h:1/%\xff\xfe", "", "",
       "parse \"tcp://h:1/%\\xff\\xfe\": invalid URL escape \"%\\xff\\xfe\""},
      {"/%zz/a:b", "", "", "parse \"/%zz/a:b\": invalid URL escape \"%zz\""},
      // h: a failure before the fragment quotes only that part, one in the
      // fragment the whole text.
      {"tcp://h:1/%zz#%yy", "", "", "parse \"tcp://h:1/%zz\": invalid URL escape \"%zz\""},
      {"tcp://127.0.0.1:7000/a:b#%zz", "", "",
       "parse \"tcp://127.0.0.1:7000/a:b#%zz\": invalid URL escape \"%zz\""},
      {"tcp://h:1#\n%4", "", "", "parse \"tcp://h:1#\\n%4\": invalid URL escape \"%4\""},
      {"localhost:7000#%", "", "", "parse \"localhost:7000#%\": invalid URL escape \"%\""},
  };
  for (const auto& c : cases) {
    code::Result<URL> r = ParseURL(c.text);
    EXPECT_EQ(r.err().text(), c.error) << c.text;
    URL parsed = r.value_or(URL{});
    EXPECT_EQ(parsed.scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed.host, c.host) << c.text;
  }
}

// The parts kept: user information, path, query and fragment as written.
TEST(ParseURLTest, Parts) {
  code::Result<URL> r = ParseURL("tcp://u:p%41@h:1/a%20b?q=%zz#f%41");
  ASSERT_TRUE(r.ok()) << r.err().text();
  EXPECT_EQ(r->user, "u:p%41");
  EXPECT_EQ(r->host, "h:1");
  EXPECT_EQ(r->path, "/a%20b");
  EXPECT_EQ(r->query, "q=%zz");
  EXPECT_EQ(r->fragment, "f%41");
  EXPECT_EQ(ParseURL("localhost:7000?x")->opaque, "7000");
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
