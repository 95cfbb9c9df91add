#include "exec/title_case.h"

#include <gtest/gtest.h>

namespace tarvik::exec {
namespace {

TEST(TitleCaseTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"transfer", "Transfer"},
      {"transferFrom", "TransferFrom"},
      {"TRANSFER", "TRANSFER"},
      {"balance_of", "Balance_of"},
      {"transfer from", "Transfer From"},
      {"a-b.c", "A-B.C"},
      {"x/y", "X/Y"},
      {"", ""},
      {"9lives", "9lives"},
      {"ǆemal", "ǅemal"},  // title case, not upper case
      {"éa", "Éa"},
      {"a\u00A0b", "A\u00A0B"},  // no-break space separates
      {"a\u3000b", "A\u3000B"},  // ideographic space separates
      {"a\u00B7b", "A\u00B7b"},  // non-ASCII punctuation does not
      {"a\u00E9b", "A\u00E9b"},  // nor a letter
      {"a\u0661b", "A\u0661b"},  // nor a digit
      {"\xFF"
       "a",
       "\xFF"
       "a"},  // invalid bytes copied
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TitleCase(c.in), c.want) << "input: " << c.in;
  }
}
}  // namespace
}  // namespace tarvik::exec
