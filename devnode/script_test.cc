/*
 * Tests for ParseLine and Quote: how one script line splits into verb, words, arguments and
 * options, how bad lines are reported, and that quoted text parses back to the same bytes.
 */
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
  // The length is given because the decoded value holds a zero byte, at which a plain literal
  // would end.
  EXPECT_EQ(c.args[3].second, std::string("a\0\n", 3));
  EXPECT_EQ(c.options.at("as"), "alice");
}

TEST(ScriptTest, BlankAndCommentLinesAreNothing) {
  for (const char* line : {"", "   ", "# comment", "  # x=1"}) {
    ParseResult r = ParseLine(line);
    EXPECT_FALSE(r.command) << line;
    // The empty error is what tells a line with nothing to run from a line that failed to parse.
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
    // Looks for a substring, so the message may say more than the case lists.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.line << " -> " << r.error;
  }
}

TEST(ScriptTest, QuoteRoundTrips) {
  // The length 5 keeps the zero byte in the third string. The last literal is split because
  // "\xaeb" would be read as one hex escape.
  for (std::string s :
       {std::string("plain"), std::string("a b"), std::string("a\0\xff\"\\", 5), std::string(""),
        std::string("x=y"), std::string("--as"), std::string("\x1b[31m"),
        std::string("a\xe2\x80\xae"
                    "b")}) {
    ParseResult r = ParseLine("get " + Quote(s));
    ASSERT_TRUE(r.command) << r.error;
    // Without quoting, "a b" would split in two and "x=y" or "--as" would not count as a word.
    ASSERT_EQ(r.command->words.size(), 1u) << Quote(s);
    EXPECT_EQ(r.command->words[0], s);
  }
  EXPECT_EQ(Quote("h\xc3\xa9"), "h\xc3\xa9");
  EXPECT_EQ(Quote("\x1b[2J"), "\"\\x1b[2J\"");
}

}  // namespace
}  // namespace tarvik::devnode
