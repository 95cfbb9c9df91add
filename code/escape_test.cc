#include "code/escape.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tarvik::code {
namespace {

TEST(PrintableBytesTest, EscapesBytesOutsidePrintableAscii) {
  static const struct {
    std::string bytes;
    std::string printed;
  } kCases[] = {
      {"", ""},
      {"plain text ~!", "plain text ~!"},
      // A points-store map key: the zero byte between map name and entry key.
      {std::string("Mm\0a\\b\xff", 7), "Mm\\x00a\\x5cb\\xff"},
      // The edges of printable ASCII: space and tilde stay, 0x1f and DEL do not.
      {"\x1f \x7e\x7f", "\\x1f ~\\x7f"},
      // Hex digits are lower case, two per byte, high nibble first.
      {"\x0a\xab\xf0", "\\x0a\\xab\\xf0"},
      // A backslash is escaped, so its escape cannot be mistaken for one.
      {"\\x00", "\\x5cx00"},
      // Bytes of valid UTF-8 are escaped too: the output is ASCII.
      {"\xc3\xa9", "\\xc3\\xa9"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(PrintableBytes(c.bytes), c.printed) << "bytes: " << c.printed;
  }
}

// Every byte value prints as printable ASCII, and no two print the same.
TEST(PrintableBytesTest, EveryByteValuePrintsDistinctAscii) {
  std::set<std::string> seen;
  for (int b = 0; b < 256; ++b) {
    std::string printed = PrintableBytes(std::string(1, static_cast<char>(b)));
    for (char c : printed) {
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << b << " prints as " << printed;
    }
    EXPECT_TRUE(seen.insert(printed).second) << "byte " << b << " prints as " << printed;
  }
}

}  // namespace
}  // namespace tarvik::code
