/*
 * Checks how required and optional arguments are read from an in-memory context: each test sets a
 * few arguments, reads them as different types and compares values or error texts. Text reduces
 * every outcome to one string, so a single table can hold successes and failures side by side.
 */
#include "tarvik/args.h"

#include <gtest/gtest.h>
#include <tarvik/testing/memory_context.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::code {
namespace {

using testing::MemoryContext;
using testing::MemoryState;

// Text: the value's text, or the failure's.
template <typename T>
std::string Text(const Result<T>& r) {
  if (!r.ok()) return "error: " + r.err().text();
  // The branches are chosen at compile time because String() does not exist on the other types and
  // std::to_string takes no std::string.
  if constexpr (std::is_same_v<T, BigInt>) {
    return r->String();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return std::to_string(*r);
  } else {
    return *r;
  }
}

TEST(ArgsTest, RequiredArgsConvertOrFailWithTheStandardMessage) {
  MemoryState state;
  MemoryContext ctx(state);
  ctx.SetArg("n", "-12");
  ctx.SetArg("big", "123456789012345678901234567890");
  ctx.SetArg("word", "five");
  ctx.SetArg("empty", "");
  // The explicit length keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a".
  ctx.SetArg("raw", std::string("a\0b", 3));
  struct Case {
    const char* name;
    std::string as_text, as_int64, as_bigint;
  } cases[] = {
      {"n", "-12", "-12", "-12"},
      {"big", "123456789012345678901234567890", "error: bad big number",
       "123456789012345678901234567890"},
      {"word", "five", "error: bad word number", "error: bad word number"},
      {"empty", "error: missing empty", "error: missing empty", "error: missing empty"},
      {"absent", "error: missing absent", "error: missing absent", "error: missing absent"},
      {"raw", std::string("a\0b", 3), "error: bad raw number", "error: bad raw number"},
  };
  // Each argument is read as all three types, so "big" shows the difference: fine as text and
  // BigInt, too large for int64_t.
  for (const Case& c : cases) {
    EXPECT_EQ(Text(RequiredArg<std::string>(ctx, c.name)), c.as_text) << c.name;
    EXPECT_EQ(Text(RequiredArg<int64_t>(ctx, c.name)), c.as_int64) << c.name;
    EXPECT_EQ(Text(RequiredArg<BigInt>(ctx, c.name)), c.as_bigint) << c.name;
  }
}

TEST(ArgsTest, OptionalArgsFallBackOnlyWhenAbsentOrEmpty) {
  MemoryState state;
  MemoryContext ctx(state);
  ctx.SetArg("limit", "5");
  ctx.SetArg("empty", "");
  ctx.SetArg("bad", "5x");
  EXPECT_EQ(*OptionalArg<int64_t>(ctx, "limit", 10), 5);
  EXPECT_EQ(*OptionalArg<int64_t>(ctx, "absent", 10), 10);
  EXPECT_EQ(*OptionalArg<int64_t>(ctx, "empty", 10), 10);
  // Without a fallback the result holds an optional: the star opens the result, and the nullopt
  // inside is a success, not an error.
  EXPECT_EQ(*OptionalArg<std::string>(ctx, "empty"), std::nullopt);
  EXPECT_EQ(*OptionalArg<std::string>(ctx, "limit"), "5");
  // The second "bad" is the argument's name. Text that is present but malformed fails even though
  // a fallback of 10 was given.
  EXPECT_EQ(OptionalArg<int64_t>(ctx, "bad", 10).err().text(), "bad bad number");
  EXPECT_EQ(OptionalArg<BigInt>(ctx, "bad").err().text(), "bad bad number");
  EXPECT_EQ(ctx.Args().size(), 3u);  // reading adds nothing
}

}  // namespace
}  // namespace tarvik::code
