#include "devnode/core/display.h"

#include <gtest/gtest.h>

namespace tarvik::devnode {
namespace {

// Text shows as text; what a terminal would act on, or what hides itself,
// shows as an escape; what is not text shows as hex.
TEST(DisplayTest, ShowText) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"empty", "", ""},
      {"plain", "100", "100"},
      {"accents and emoji", "h\xc3\xa9 \xf0\x9f\x98\x80", "h\xc3\xa9 \xf0\x9f\x98\x80"},
      {"newline continues under the label", "one\ntwo\nthree", "one\n    two\n    three"},
      {"final newline is shown", "done\n", "done\\n"},
      {"tab and carriage return", "a\tb\rc", "a\\tb\\rc"},
      {"terminal escape sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"backslash doubled", "a\\x1b", "a\\\\x1b"},
      {"NUL inside text", std::string("a\0b", 3), "a\\x00b"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 control (CSI)",
       "\xc2\x9b"
       "31m",
       "\\u{9b}31m"},
      {"no-break space, first after C1", "\xc2\xa0", "\xc2\xa0"},
      {"right-to-left override",
       "abc\xe2\x80\xae"
       "fed",
       "abc\\u{202e}fed"},
      {"line separator",
       "a\xe2\x80\xa8"
       "b",
       "a\\u{2028}b"},
      {"zero-width space",
       "a\xe2\x80\x8b"
       "b",
       "a\\u{200b}b"},
      {"byte order mark", "\xef\xbb\xbfx", "\\u{feff}x"},
      {"not UTF-8", std::string("\0\xff", 2), "0x00ff"},
      {"overlong", "\xc0\xaf", "0xc0af"},
      {"surrogate", "\xed\xa0\x80", "0xeda080"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "0xf4908080"},
      {"truncated at the end", "ab\xe2\x82", "0x6162e282"},
      {"newline in binary stays hex", "\n\xff", "0x0aff"},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(ShowText(tc.in, "    "), tc.want) << tc.name;
  }
}

// One line never breaks, and a stray byte keeps the text around it.
TEST(DisplayTest, ShowLineAndShort) {
  static const struct {
    const char* name;
    std::string in;
    size_t max;
    std::string want;
  } kCases[] = {
      {"newline escaped", "a\nb", 10, "a\\nb"},
      {"stray byte among text",
       "key\xff"
       "end",
       10, "key\\xffend"},
      {"state key with NUL", std::string("MbalanceOf\0alice", 16), 40, "MbalanceOf\\x00alice"},
      {"escape sequence", "\x1b[1m", 10, "\\x1b[1m"},
      {"short enough", "abcd", 4, "abcd"},
      {"cut with size", "abcdef", 4, "abcd... (6 bytes)"},
      {"cut before a split character", "abc\xc3\xa9", 4, "abc... (5 bytes)"},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(ShowShort(tc.in, tc.max), tc.want) << tc.name;
  }
  EXPECT_TRUE(IsPlainText("h\xc3\xa9llo world"));
  EXPECT_FALSE(IsPlainText("a\\b"));
  EXPECT_FALSE(IsPlainText("\xe2\x80\xae"));
  EXPECT_FALSE(IsPlainText("\xff"));
}

// A script line is echoed as written unless a character in it would act on
// the terminal or hide itself; then all of it is shown escaped.
TEST(DisplayTest, ShowAsWritten) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"quotes and backslashes", R"(body="{\"a\":1}" k=\x41)", R"(body="{\"a\":1}" k=\x41)"},
      {"tab", "get\ta k", "get\ta k"},
      {"accented", "put a caf\xc3\xa9 1", "put a caf\xc3\xa9 1"},
      {"terminal escape", "get a \x1b[2J\\", "get a \\x1b[2J\\\\"},
      {"bidi override",
       "a\xe2\x80\xae"
       "b",
       "a\\u{202e}b"},
      {"stray byte", "a\xff", "a\\xff"},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(ShowAsWritten(tc.in), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace tarvik::devnode
