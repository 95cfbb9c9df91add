/*
 * Checks the UTF-8 functions with tables of raw bytes, from the decoder that reads one character
 * up to the validation, repair and cutting built on it. The decoder table pins the edges of what
 * counts as a character; the repair and cut tables then show how bytes outside any character are
 * treated one by one. Each row has a name that is printed when it fails. The tests share no state
 * and can run in any order.
 */
#include "code/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::code {
namespace {

TEST(UTF8Test, ValidUTF8) {
  static const struct {
    const char* name;
    // Inputs with an embedded NUL are built with an explicit length; from a plain literal the
    // string would stop at the NUL and "a\0b" would be tested as "a".
    std::string in;
    bool valid;
  } kCases[] = {
      {"empty", "", true},
      {"ascii with nul", std::string("a\0b", 3), true},
      {"mixed widths", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
      {"lone continuation", "\x80", false},
      {"truncated", "\xc3", false},
      {"overlong", "\xc1\xbf", false},
      {"surrogate", "\xed\xbf\xbf", false},
      {"beyond range", "\xf4\x90\x80\x80", false},
      {"bad continuation", "\xe2\x28\xa1", false},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(IsValidUTF8(tc.in), tc.valid) << tc.name;
  }
}

// The edges of each length's range, and the first bytes that narrow the
// second byte's range.
TEST(UTF8Test, DecodeReadsOneCharacterFromTheFront) {
  static const struct {
    const char* name;
    std::string in;
    // 0 is expected both for a real NUL character and for a failed read; only the length, 1 or 0,
    // tells them apart.
    char32_t code_point;
    size_t length;  // 0: not a valid start
  } kCases[] = {
      {"empty", "", 0, 0},
      {"nul", std::string("\0z", 2), 0, 1},
      {"ascii, rest ignored", "az", U'a', 1},
      {"highest one-byte", "\x7f", 0x7f, 1},
      {"lowest two-byte", "\xc2\x80", 0x80, 2},
      {"highest two-byte", "\xdf\xbf", 0x7ff, 2},
      {"lowest three-byte", "\xe0\xa0\x80", 0x800, 3},
      {"last before surrogates", "\xed\x9f\xbf", 0xd7ff, 3},
      {"first after surrogates", "\xee\x80\x80", 0xe000, 3},
      {"highest three-byte", "\xef\xbf\xbf", 0xffff, 3},
      {"lowest four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", 0x10ffff, 4},
      {"two-byte then more", "\xc3\xa9\xc3\xa9", 0xe9, 2},
      {"lone continuation", "\x80", 0, 0},
      {"overlong two-byte", "\xc0\xaf", 0, 0},
      {"overlong three-byte", "\xe0\x9f\xbf", 0, 0},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte 0xf5", "\xf5\x80\x80\x80", 0, 0},
      {"lead byte 0xff", "\xff", 0, 0},
      {"truncated three-byte", "\xe2\x82", 0, 0},
      {"third byte not a continuation", "\xe2\x82z", 0, 0},
      {"fourth byte not a continuation", "\xf0\x9f\x98z", 0, 0},
  };
  for (const auto& tc : kCases) {
    UTF8Char got = DecodeUTF8(tc.in);
    EXPECT_EQ(got.length, tc.length) << tc.name;
    EXPECT_EQ(static_cast<uint32_t>(got.code_point), static_cast<uint32_t>(tc.code_point))
        << tc.name;
    // The length alone must agree with the full decode on every row, since validation, repair and
    // cutting step through text by it.
    EXPECT_EQ(ValidUTF8Length(tc.in), tc.length) << tc.name;
  }
}

TEST(UTF8Test, RepairReplacesEachBadByte) {
  static const struct {
    const char* name;
    // Where 'b' follows a hex escape the literal is split in two, because 'b' is itself a hex
    // digit and would be read as part of the escape.
    std::string in;
    // Each bad byte turns into the three bytes EF BF BD, so E2 82 followed by 'z' grows from three
    // bytes to seven, with the 'z' kept.
    std::string want;
  } kCases[] = {
      {"empty", "", ""},
      {"valid text unchanged", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"replacement char itself stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"lone 0xff",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
      {"truncated three-byte at end", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"truncated three-byte then ascii", "\xe2\x82z", "\xef\xbf\xbd\xef\xbf\xbdz"},
      {"lead byte then valid char", "\xe2\xc3\xa9", "\xef\xbf\xbd\xc3\xa9"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& tc : kCases) {
    std::string got = RepairUTF8(tc.in);
    EXPECT_EQ(got, tc.want) << tc.name;
    // Holds for broken input too, and means that repairing twice changes nothing more: the
    // replacement character is itself valid and is kept.
    EXPECT_TRUE(IsValidUTF8(got)) << tc.name;
  }
}

TEST(UTF8Test, CutKeepsCharactersWhole) {
  // One byte back from the limit, at offset 2, starts a character of length 2. That is more than
  // the 1 byte left, so the cut moves back to offset 2.
  EXPECT_EQ(CutUTF8("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(CutUTF8("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(RepairUTF8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(UTF8Test, CutTable) {
  static const struct {
    const char* name;
    std::string in;
    // Counted in bytes, not characters. With F0 9F 98 80 and limit 3, one and two bytes back land
    // on continuation bytes of length 0; three back finds a length of 4, more than 3, so the
    // result is empty.
    size_t limit;
    std::string want;
  } kCases[] = {
      {"shorter than the limit", "abc", 10, "abc"},
      {"exactly the limit", "abc", 3, "abc"},
      {"zero limit", "abc", 0, ""},
      {"zero limit before a wide char", "\xe2\x82\xac", 0, ""},
      {"ascii", "abcdef", 4, "abcd"},
      {"after a whole char",
       "\xe2\x82\xac"
       "z",
       3, "\xe2\x82\xac"},
      {"inside a three-byte char, one byte in", "a\xe2\x82\xac", 2, "a"},
      {"inside a three-byte char, two bytes in", "a\xe2\x82\xac", 3, "a"},
      {"inside a four-byte char, three bytes in", "\xf0\x9f\x98\x80", 3, ""},
      {"inside a four-byte char at the start", "\xf0\x9f\x98\x80", 1, ""},
      // Bytes of no character are single units: nothing before them is lost.
      {"stray continuation bytes", "ab\x80\x80\x80", 3, "ab\x80"},
      {"truncated sequence", "ab\xe2\x82", 3, "ab\xe2"},
      {"bad byte then a wide char", "\xff\xc3\xa9", 2, "\xff"},
  };
  for (const auto& tc : kCases) {
    // The result may still be invalid UTF-8, as in "ab\xe2": cutting avoids splitting valid
    // characters but repairs nothing.
    EXPECT_EQ(CutUTF8(tc.in, tc.limit), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace tarvik::code
