// The timestamp conversion: never fails, agrees with an independent reading
// of the strict form, and saturates at the int64 bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "contracts/certificate/timestamp.h"

using tarvik::contracts::certificate::ParseTimestamp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  int64_t got = ParseTimestamp(text);
  // Independent reading of [+-]?[0-9]+, saturating.
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  bool strict = !t.empty();
  for (char c : t) strict = strict && c >= '0' && c <= '9';
  if (!strict) {
    // Outside the form: 0, or a bound when the leading digits already
    // overflowed; never anything in between but 0.
    if (got != 0 && got != std::numeric_limits<int64_t>::max() &&
        got != std::numeric_limits<int64_t>::min()) {
      abort();
    }
    return 0;
  }
  // Wide enough for any digit run capped just above uint64_t.
  __extension__ typedef __int128 Wide;
  Wide v = 0;
  const Wide cap = static_cast<Wide>(std::numeric_limits<uint64_t>::max()) + 1;
  for (char c : t) {
    v = v * 10 + (c - '0');
    if (v > cap) v = cap;
  }
  if (negative) v = -v;
  Wide lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  int64_t want = static_cast<int64_t>(v < lo ? lo : v > hi ? hi : v);
  if (got != want) abort();
  return 0;
}
