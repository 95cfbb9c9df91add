/*
 * Checks the escaping against literal expected bytes through a helper that starts from an empty
 * string, then checks separately that text already in the output survives.
 */
#include "contracts/certificate/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::contracts::certificate {
namespace {

std::string Quote(std::string_view text) {
  std::string out;
  AppendJSONString(out, text);
  return out;
}

TEST(JSONStringTest, EscapesByteForByte) {
  // The malformed inputs pin one replacement per bad byte: the truncated \xe2\x82 gives two, while
  // in \xe2\xc3\xa9 only the lead byte is replaced, since the scan resumes at \xc3 and finds a
  // valid character there.
  static const struct {
    const char* name;
    // A std::string, not a char pointer, so that the control byte case can pass a length and keep
    // its leading zero byte, where a plain literal would end.
    std::string in;
    std::string want;  // without the surrounding quotes
  } kCases[] = {
      {"empty", "", ""},
      {"plain ascii", "abc 123 ~!@#$%^*()_+{}[]|:;',.?/", "abc 123 ~!@#$%^*()_+{}[]|:;',.?/"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"slash stays", "a/b", "a/b"},
      {"newline return tab", "\n\r\t", R"(\n\r\t)"},
      {"other control bytes", std::string("\x00\x01\x08\x0b\x0c\x1f", 6),
       R"(\u0000\u0001\u0008\u000b\u000c\u001f)"},
      {"delete stays", "\x7f", "\x7f"},
      {"html characters", "<a>&</a>", R"(\u003ca\u003e\u0026\u003c/a\u003e)"},
      {"two-byte", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"replacement char itself stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"line separator", "a\xe2\x80\xa8z", R"(a\u2028z)"},
      {"paragraph separator", "\xe2\x80\xa9", R"(\u2029)"},
      {"neighbour of separators stays", "\xe2\x80\xa7\xe2\x80\xaa", "\xe2\x80\xa7\xe2\x80\xaa"},
      {"lone continuation", "a\x80z", R"(a\ufffdz)"},
      {"lone 0xff", "\xff", R"(\ufffd)"},
      {"truncated three-byte at end", "\xe2\x82", R"(\ufffd\ufffd)"},
      {"truncated three-byte then ascii", "\xe2\x82z", R"(\ufffd\ufffdz)"},
      {"lead byte then valid char", "\xe2\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"overlong slash", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"overlong three-byte", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"lead byte 0xf5", "\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"bad byte inside text", "<\xfe>", R"(\u003c\ufffd\u003e)"},
  };
  for (const auto& tc : kCases) {
    // The case name is printed because many inputs hold bytes that do not read well in a failure
    // message.
    EXPECT_EQ(Quote(tc.in), "\"" + tc.want + "\"") << tc.name;
  }
}

TEST(JSONStringTest, AppendsToExistingText) {
  // A non-empty start tells appending from assigning: code that cleared `out` first would pass the
  // table above and fail here.
  std::string out = "x:";
  AppendJSONString(out, "y");
  EXPECT_EQ(out, "x:\"y\"");
}

}  // namespace
}  // namespace tarvik::contracts::certificate
