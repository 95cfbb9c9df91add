#include "tarvik/bigint.h"

#include <gmpxx.h>

#include <cinttypes>
#include <cstdio>

namespace tarvik::code {

struct BigInt::Impl {
  mpz_class v;
};

BigInt::BigInt() : impl_(std::make_unique<Impl>()) {}
BigInt::BigInt(int64_t v) : impl_(std::make_unique<Impl>()) {
  // mpz_class has no int64_t constructor on every platform; go through text
  // only for the one value that does not fit a long.
  if constexpr (sizeof(long) >= sizeof(int64_t)) {
    impl_->v = static_cast<long>(v);
  } else {
    impl_->v = mpz_class(std::to_string(v));
  }
}
BigInt::BigInt(const BigInt& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
BigInt::BigInt(BigInt&& other) noexcept : impl_(std::make_unique<Impl>()) {
  mpz_swap(impl_->v.get_mpz_t(), other.impl_->v.get_mpz_t());
}
BigInt& BigInt::operator=(const BigInt& other) {
  impl_->v = other.impl_->v;
  return *this;
}
BigInt& BigInt::operator=(BigInt&& other) noexcept {
  mpz_swap(impl_->v.get_mpz_t(), other.impl_->v.get_mpz_t());
  return *this;
}
BigInt::~BigInt() = default;

std::optional<BigInt> BigInt::Parse(std::string_view text) {
  // GMP alone accepts blanks and other forms, so the shape is checked here
  // and GMP only sees an optional "-" and digits.
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  BigInt out;
  if (mpz_set_str(out.impl_->v.get_mpz_t(), std::string(digits).c_str(), 10) != 0) {
    return std::nullopt;
  }
  if (negative) mpz_neg(out.impl_->v.get_mpz_t(), out.impl_->v.get_mpz_t());
  return out;
}

std::string BigInt::String() const { return impl_->v.get_str(10); }

int BigInt::Sign() const { return sgn(impl_->v); }

std::optional<int64_t> BigInt::ToInt64() const {
  if constexpr (sizeof(long) >= sizeof(int64_t)) {
    if (!mpz_fits_slong_p(impl_->v.get_mpz_t())) return std::nullopt;
    return static_cast<int64_t>(mpz_get_si(impl_->v.get_mpz_t()));
  } else {
    int64_t out = 0;
    std::string text = String();
    // Through text where a long is narrower than 64 bits.
    if (std::sscanf(text.c_str(), "%" SCNd64, &out) != 1 || std::to_string(out) != text) {
      return std::nullopt;
    }
    return out;
  }
}

BigInt& BigInt::operator+=(const BigInt& rhs) {
  impl_->v += rhs.impl_->v;
  return *this;
}

BigInt& BigInt::operator-=(const BigInt& rhs) {
  impl_->v -= rhs.impl_->v;
  return *this;
}

BigInt BigInt::operator-() const {
  BigInt out(*this);
  mpz_neg(out.impl_->v.get_mpz_t(), out.impl_->v.get_mpz_t());
  return out;
}

int BigInt::Compare(const BigInt& a, const BigInt& b) { return cmp(a.impl_->v, b.impl_->v); }

}  // namespace tarvik::code
