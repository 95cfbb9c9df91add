/*
 * Tests BigInt through its text form: which inputs parse and how they print, arithmetic past 64
 * bits, the independence of copies, and the limits of conversion to int64_t.
 */
#include "tarvik/bigint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tarvik::code {
namespace {

TEST(BigIntTest, ParseAndPrint) {
  const std::string big = "123456789012345678901234567890123456789012345678901234567890";
  struct Case {
    std::string in;
    std::optional<std::string> out;  // canonical text, nullopt: no number
  } cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"+0", "0"},
      {"007", "7"},
      {"+100", "100"},
      {"-3", "-3"},
      {"-000042", "-42"},
      {big, big},
      {"-" + big, "-" + big},
      {"+000" + big, big},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"12x", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
      {std::string("1\0", 2), std::nullopt},
  };
  // Accepted inputs print in canonical form, without a plus sign, leading zeros or a negative
  // zero: "-000042" becomes "-42". The last case holds a real NUL after the "1", which a parser
  // that stopped at the NUL would wrongly accept.
  for (const Case& c : cases) {
    std::optional<BigInt> n = BigInt::Parse(c.in);
    // ASSERT rather than EXPECT, because the next check dereferences c.out, which must hold a
    // value whenever n does.
    ASSERT_EQ(n.has_value(), c.out.has_value()) << "input: \"" << c.in << "\"";
    if (n) {
      EXPECT_EQ(n->String(), *c.out) << "input: \"" << c.in << "\"";
    }
  }
}

TEST(BigIntTest, ArithmeticBeyond64Bits) {
  BigInt a = *BigInt::Parse("18446744073709551616");  // 2^64
  // One less than 2^64, so the subtractions borrow across the 64-bit boundary and a + a carries
  // past it.
  BigInt b = *BigInt::Parse("18446744073709551615");
  EXPECT_EQ((a - b).String(), "1");
  EXPECT_EQ((b - a).String(), "-1");
  EXPECT_EQ((a + a).String(), "36893488147419103232");
  EXPECT_LT(b, a);
  EXPECT_GT(a, BigInt(INT64_MAX));
  EXPECT_EQ(BigInt(INT64_MIN).String(), "-9223372036854775808");
  EXPECT_EQ((-a).Sign(), -1);
  EXPECT_EQ(BigInt().Sign(), 0);
  EXPECT_EQ(*BigInt::Parse("-0"), BigInt(0));
}

TEST(BigIntTest, CopiesAreIndependent) {
  BigInt a = 5;
  BigInt b = a;
  b += 1;
  EXPECT_EQ(a.String(), "5");
  // From here on b is moved from and is not read again.
  BigInt c = std::move(b);
  EXPECT_EQ(c.String(), "6");
  a = c;
  // Changing c after the copy assignment must leave a at 6, while c goes from 6 to -4.
  c -= 10;
  EXPECT_EQ(a.String(), "6");
  EXPECT_EQ(c.String(), "-4");
}

TEST(BigIntTest, ToInt64AtTheEdgesOfTheRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"100000000000000000000000", std::nullopt},
  };
  for (const Case& c : cases) {
    // Parse is dereferenced unchecked, so each text in the table must be a valid number; only the
    // conversion may yield nullopt.
    EXPECT_EQ(BigInt::Parse(c.text)->ToInt64(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvik::code
