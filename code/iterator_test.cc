#include "tarvik/iterator.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvik::code {
namespace {

TEST(PrefixEndTest, Table) {
  static const struct {
    const char* name;
    std::string prefix;
    std::string want;  // empty: no end
  } kCases[] = {
      {"empty prefix: no end", "", ""},
      {"one byte", "a", "b"},
      {"usual key prefix", "user/", "user0"},
      {"trailing 0xff dropped", "a\xff", "b"},
      {"several trailing 0xff dropped", "a\xff\xff", "b"},
      {"only 0xff: no end", "\xff\xff", ""},
      {"0xff inside kept",
       "\xff"
       "a",
       "\xff"
       "b"},
      {"0xfe becomes 0xff", "a\xfe", "a\xff"},
      {"0x7f carries into 0x80", "a\x7f", "a\x80"},
      {"nul byte", std::string("a\0", 2), std::string("a\x01", 2)},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(PrefixEnd(tc.prefix), tc.want) << tc.name;
  }
}

// Every key that starts with the prefix lies below the end; the end itself
// and the keys after it do not start with the prefix.
TEST(PrefixEndTest, BoundsExactlyThePrefixedKeys) {
  for (std::string prefix : {std::string("ab"), std::string("a\xff"), std::string("\x01")}) {
    std::string end = PrefixEnd(prefix);
    for (std::string suffix : {std::string(), std::string("\0", 1), std::string("\xff\xff\xff")}) {
      EXPECT_LT(prefix + suffix, end) << prefix << suffix;
    }
    EXPECT_NE(end.compare(0, prefix.size(), prefix), 0) << prefix;
  }
}

}  // namespace
}  // namespace tarvik::code
