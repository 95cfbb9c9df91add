#include "contracts/certificate/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tarvik::contracts::certificate {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(TimestampTest, Converts) {
  static const struct {
    std::string in;
    int64_t want;
  } kCases[] = {
      // The accepted form.
      {"0", 0},
      {"42", 42},
      {"-5", -5},
      {"+7", 7},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775807", kMin + 1},
      {"0000000000000000000000000001", 1},
      // Beyond int64, within uint64: saturates by sign.
      {"9223372036854775808", kMax},
      {"-9223372036854775809", kMin},
      {"18446744073709551615", kMax},
      {"-18446744073709551615", kMin},
      // Beyond uint64.
      {"18446744073709551616", kMax},
      {"99999999999999999999", kMax},
      {"-99999999999999999999", kMin},
      {"+99999999999999999999", kMax},
      // Outside the form: 0.
      {"12a", 0},
      {"1.5", 0},
      {"0x10", 0},
      {" 3", 0},
      {"3 ", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"1_000", 0},
      {"1e3", 0},
      {"\xd9\xa3", 0},  // a non-ASCII digit
      // A digit run that fits in uint64 before the bad character: 0.
      {"9223372036854775808x", 0},
      {"18446744073709551615x", 0},
      // A digit run that has overflowed uint64 before it: the bound.
      {"18446744073709551616x", kMax},
      {"99999999999999999999x", kMax},
      {"-99999999999999999999 ", kMin},
      {"x99999999999999999999", 0},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(ParseTimestamp(tc.in), tc.want) << "\"" << tc.in << "\"";
  }
}

}  // namespace
}  // namespace tarvik::contracts::certificate
