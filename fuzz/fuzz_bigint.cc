// Big-integer text: what parses writes back canonically, the canonical text
// parses to the same number, and adding then subtracting gives it back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tarvik/bigint.h"

using tarvik::code::BigInt;

namespace {

// The strict form, checked independently: [+-]?[0-9]+
bool StrictForm(std::string_view t) {
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Split once at the first newline: two numbers to combine.
  size_t nl = text.find('\n');
  std::string_view a_text = text.substr(0, nl);
  std::string_view b_text = nl == std::string_view::npos ? "1" : text.substr(nl + 1);
  std::optional<BigInt> a = BigInt::Parse(a_text);
  if (a.has_value() != StrictForm(a_text)) abort();
  if (!a) return 0;
  std::string canon = a->String();
  std::optional<BigInt> back = BigInt::Parse(canon);
  if (!back || *back != *a || back->String() != canon) abort();
  if (canon.size() > 1 && (canon[0] == '0' || (canon[0] == '-' && canon[1] == '0'))) abort();
  if (canon == "-0") abort();
  std::optional<BigInt> b = BigInt::Parse(b_text);
  if (!b) return 0;
  BigInt sum = *a + *b;
  if (sum - *b != *a || sum - *a != *b) abort();
  if ((*b > BigInt(0)) != (sum > *a)) abort();
  if (-(-*a) != *a || (*a + -*a).Sign() != 0) abort();
  return 0;
}
