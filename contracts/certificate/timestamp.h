// ParseTimestamp: the `timestamp` argument of Save as a signed 64-bit number.
//
// The accepted form is an optional `+` or `-` followed by one or more decimal
// digits, nothing else. A number of that form outside the int64 range
// saturates at the nearest bound. Any other text is 0, except that a run of
// digits that already exceeds 18446744073709551615 before the first character
// outside the form saturates as well ("99999999999999999999x" is the upper
// bound, "1x" is 0). The conversion never fails: Save has no message for a
// malformed timestamp.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvik::contracts::certificate {

int64_t ParseTimestamp(std::string_view text);

}  // namespace tarvik::contracts::certificate
