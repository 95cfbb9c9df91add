#include "devnode/script.h"

#include <gtest/gtest.h>

namespace tarvik::devnode {
namespace {

TEST(ScriptTest, ParsesCommands) {
  ParseResult r = ParseLine(
      R"(call points invoke action=transfer "to"=b\ob amount="1 0" key="a\x00\n" --as alice # hi)");
  ASSERT_TRUE(r.command) << r.error;
  const Command& c = *r.command;
  EXPECT_EQ(c.verb, "call");
  EXPECT_EQ(c.words, (std::vector<std::string>{"points", "invoke"}));
  ASSERT_EQ(c.args.size(), 4u);
  EXPECT_EQ(c.args[0], (std::pair<std::string, std::string>{"action", "transfer"}));
  EXPECT_EQ(c.args[1].first, "to");
  EXPECT_EQ(c.args[1].second, "b\\ob");  // backslash outside quotes is literal
  EXPECT_EQ(c.args[2].second, "1 0");
  EXPECT_EQ(c.args[3].second, std::string("a\0\n", 3));
  EXPECT_EQ(c.options.at("as"), "alice");
}

TEST(ScriptTest, BlankAndCommentLinesAreNothing) {
  for (const char* line : {"", "   ", "# comment", "  # x=1"}) {
    ParseResult r = ParseLine(line);
    EXPECT_FALSE(r.command) << line;
    EXPECT_EQ(r.error, "") << line;
  }
}

TEST(ScriptTest, ErrorsSayWhatIsWrong) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {R"(get p "abc)", "column 7: unclosed quote"},
      {R"(get p "\q")", "unknown escape \\q"},
      {R"(get p "\x4")", "\\x needs two hex digits"},
      {"call p m --as", "option --as needs a value"},
      {"call p m =v", "has no name before '='"},
  };
  for (const Case& c : cases) {
    ParseResult r = ParseLine(c.line);
    EXPECT_FALSE(r.command) << c.line;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.line << " -> " << r.error;
  }
}

TEST(ScriptTest, QuoteRoundTripsAndShowBytes) {
  for (std::string s : {std::string("plain"), std::string("a b"), std::string("a\0\xff\"\\", 5),
                        std::string(""), std::string("x=y"), std::string("--as")}) {
    ParseResult r = ParseLine("get " + Quote(s));
    ASSERT_TRUE(r.command) << r.error;
    ASSERT_EQ(r.command->words.size(), 1u) << Quote(s);
    EXPECT_EQ(r.command->words[0], s);
  }
  EXPECT_EQ(ShowBytes("100"), "100");
  EXPECT_EQ(ShowBytes("h\xc3\xa9"), "h\xc3\xa9");
  EXPECT_EQ(ShowBytes(std::string("\0\xff", 2)), "0x00ff");
  EXPECT_EQ(ShowBytes("\xc3"), "0xc3");
}

// Text shows as itself only when it is valid UTF-8 with no control
// character of any range.
TEST(ScriptTest, ShowBytesPrintableEdges) {
  static const struct {
    const char* name;
    std::string in;
    std::string want;
  } kCases[] = {
      {"empty", "", ""},
      {"delete", "a\x7f", "0x617f"},
      {"C1 control", "\xc2\x85", "0xc285"},
      {"last C1 control", "\xc2\x9f", "0xc29f"},
      {"no-break space, first after C1", "\xc2\xa0", "\xc2\xa0"},
      {"four-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"overlong", "\xc0\xaf", "0xc0af"},
      {"surrogate", "\xed\xa0\x80", "0xeda080"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "0xf4908080"},
      {"truncated at the end", "ab\xe2\x82", "0x6162e282"},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(ShowBytes(tc.in), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace tarvik::devnode
