// The non-template parts of Item, Map and the value codecs.
#include <string>

#include "code/escape.h"
#include "tarvik/item.h"
#include "tarvik/map.h"
#include "tarvik/value_codec.h"

namespace tarvik::code {

Result<BigInt> ValueCodec<BigInt>::Decode(std::string_view bytes) {
  std::optional<BigInt> n = BigInt::Parse(bytes);
  if (!n) return Err::New("not a base-10 integer");
  return std::move(*n);
}

// Parsing goes through BigInt first so that text that is no number and a number that does not fit
// fail with different errors: "9223372036854775808" parses, then ToInt64 returns nothing.
Result<int64_t> ValueCodec<int64_t>::Decode(std::string_view bytes) {
  std::optional<BigInt> n = BigInt::Parse(bytes);
  if (!n) return Err::New("not a base-10 integer");
  std::optional<int64_t> v = n->ToInt64();
  if (!v) return Err::New("not an int64 number: out of range");
  return *v;
}

namespace state_detail {

// Keeps three outcomes apart: the bytes, an empty optional when MeansAbsent accepts the error, or
// the error itself, unchanged. Folding the last two together would make a failed read look like an
// unset key.
Result<std::optional<std::string>> ReadStored(Context& ctx, std::string_view key) {
  Result<std::string> got = ctx.GetObject(key);
  if (got.ok()) return std::optional<std::string>(std::move(got).value());
  if (MeansAbsent(got.err())) return std::optional<std::string>();
  return got.err();
}

// Keys can hold any bytes, so PrintableBytes escapes them: a 0x01 byte shows as \x01 in the
// message.
Err BadStoredValue(std::string_view key, const Err& why) {
  return Err::New("bad stored value at key " + PrintableBytes(key) + ": " + why.text());
}

Err CannotStore(std::string_view key, const Err& why) {
  return Err::New("cannot store value at key " + PrintableBytes(key) + ": " + why.text());
}

Err Overflow(std::string_view key) {
  return Err::New("int64 overflow at key " + PrintableBytes(key));
}

Err BadStoredKey(std::string_view key) { return Err::New("bad stored key " + PrintableBytes(key)); }

}  // namespace state_detail
}  // namespace tarvik::code
