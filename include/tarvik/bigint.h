// BigInt: an arbitrary-precision signed integer.
//
// Text form, read: an optional single "+" or "-", then one or more ASCII
// digits, nothing else ("007" is 7, "-0" is 0; "", "+", " 1", "1_000", "0x1"
// are no numbers). There is no length limit.
// Text form, written: "-" for negatives, digits without leading zeros, "0".
//
//   std::optional<code::BigInt> n = code::BigInt::Parse("+100");
//   if (!n) return code::Fail("bad amount number");
//   balance += *n;
//
// A BigInt is a value: copies are independent. Not synchronised.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::code {

class BigInt {
 public:
  BigInt();           // zero
  BigInt(int64_t v);  // NOLINT: implicit on purpose, like a built-in integer
  BigInt(const BigInt& other);
  BigInt(BigInt&& other) noexcept;
  BigInt& operator=(const BigInt& other);
  BigInt& operator=(BigInt&& other) noexcept;
  ~BigInt();

  // Parse: the number of strict base-10 `text`, or nullopt.
  static std::optional<BigInt> Parse(std::string_view text);

  // String: the canonical base-10 text.
  std::string String() const;

  // Sign: -1, 0 or 1.
  int Sign() const;

  // ToInt64: the value as an int64_t, or nullopt when it lies outside
  // [INT64_MIN, INT64_MAX].
  std::optional<int64_t> ToInt64() const;

  BigInt& operator+=(const BigInt& rhs);
  BigInt& operator-=(const BigInt& rhs);
  friend BigInt operator+(BigInt lhs, const BigInt& rhs) { return lhs += rhs; }
  friend BigInt operator-(BigInt lhs, const BigInt& rhs) { return lhs -= rhs; }
  BigInt operator-() const;

  friend bool operator==(const BigInt& a, const BigInt& b) { return Compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b) {
    return Compare(a, b) <=> 0;
  }

 private:
  static int Compare(const BigInt& a, const BigInt& b);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::code
