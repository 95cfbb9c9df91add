/*
 * Decodes base-10 text into BigInt and int64_t values; both forms parse through BigInt, and the
 * int64_t one then narrows the result.
 */
#include "tarvik/value_codec.h"

#include <optional>
#include <utility>

namespace tarvik::code {

Result<BigInt> ValueCodec<BigInt>::Decode(std::string_view bytes) {
  std::optional<BigInt> n = BigInt::Parse(bytes);
  if (!n) return Err::New("not a base-10 integer");
  return std::move(*n);
}

Result<int64_t> ValueCodec<int64_t>::Decode(std::string_view bytes) {
  std::optional<BigInt> n = BigInt::Parse(bytes);
  if (!n) return Err::New("not a base-10 integer");
  std::optional<int64_t> v = n->ToInt64();
  // Reached only by well-formed integers that do not fit.
  if (!v) return Err::New("not an int64 number: out of range");
  return *v;
}

}  // namespace tarvik::code
