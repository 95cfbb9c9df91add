/*
 * Checks ParseLine from both sides: well-formed lines are compared with the Command they should
 * give, and malformed ones with a part of their error text. It also ties the parser to Quote from
 * display.h, since a string that Quote wrote must come back unchanged as one word.
 */
#include "devnode/shell/script.h"

#include <gtest/gtest.h>

#include "devnode/core/display.h"

namespace tarvik::devnode {
namespace {

TEST(ScriptTest, ParsesCommands) {
  // The raw string literal hands the backslashes to ParseLine instead of letting C++ resolve them.
  auto r = ParseLine(
      R"(call points invoke action=transfer "to"=b\ob amount="1 0" key="a\x00\n" --as alice # hi)");
  ASSERT_TRUE(r.ok()) << r.err().text();
  ASSERT_TRUE(*r);
  const Command& c = **r;
  EXPECT_EQ(c.verb, "call");
  EXPECT_EQ(c.words, (std::vector<std::string>{"points", "invoke"}));
  ASSERT_EQ(c.args.size(), 4u);
  EXPECT_EQ(c.args[0], (std::pair<std::string, std::string>{"action", "transfer"}));
  EXPECT_EQ(c.args[1].first, "to");
  EXPECT_EQ(c.args[1].second, "b\\ob");  // backslash outside quotes is literal
  EXPECT_EQ(c.args[2].second, "1 0");
  // The length is given because the value holds a zero byte, where a plain literal would end.
  EXPECT_EQ(c.args[3].second, std::string("a\0\n", 3));
  EXPECT_EQ(c.options.at("as"), "alice");
}

TEST(ScriptTest, BlankAndCommentLinesAreNothing) {
  for (const char* line : {"", "   ", "# comment", "  # x=1"}) {
    auto r = ParseLine(line);
    ASSERT_TRUE(r.ok()) << line << ": " << r.err().text();
    EXPECT_FALSE(*r) << line;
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
    auto r = ParseLine(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_NE(r.err().text().find(c.error), std::string::npos)
        << c.line << " -> " << r.err().text();
  }
}

TEST(ScriptTest, QuoteRoundTrips) {
  // These are strings that would be misread if left bare: blanks, '=', a leading --, control bytes
  // and the empty string. The last literal is split so that b is not taken as a further hex digit
  // of \xae.
  for (std::string s :
       {std::string("plain"), std::string("a b"), std::string("a\0\xff\"\\", 5), std::string(""),
        std::string("x=y"), std::string("--as"), std::string("\x1b[31m"),
        std::string("a\xe2\x80\xae"
                    "b")}) {
    auto r = ParseLine("get " + Quote(s));
    ASSERT_TRUE(r.ok() && *r) << r.err().text();
    ASSERT_EQ((*r)->words.size(), 1u) << Quote(s);
    EXPECT_EQ((*r)->words[0], s);
  }
  EXPECT_EQ(Quote("h\xc3\xa9"), "h\xc3\xa9");
  EXPECT_EQ(Quote("\x1b[2J"), "\"\\x1b[2J\"");
}

}  // namespace
}  // namespace tarvik::devnode
