#include "contracts/certificate/timestamp.h"

#include <limits>

namespace tarvik::contracts::certificate {

int64_t ParseTimestamp(std::string_view text) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kUMax = std::numeric_limits<uint64_t>::max();

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;

  // Accumulate as unsigned. Overflow ends the scan at once, before the rest
  // of the text is looked at: such a run saturates whatever follows it.
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<uint64_t>(c - '0');
    if (n > (kUMax - digit) / 10) return negative ? kMin : kMax;
    n = n * 10 + digit;
  }
  constexpr auto kMagnitudeOfMin = static_cast<uint64_t>(kMax) + 1;
  if (!negative) return n > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(n);
  if (n >= kMagnitudeOfMin) return kMin;
  return -static_cast<int64_t>(n);
}

}  // namespace tarvik::contracts::certificate
