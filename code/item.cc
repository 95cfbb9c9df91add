// The non-template parts of Item, which Map shares.
#include "tarvik/item.h"

#include <string>
#include <utility>

#include "code/escape.h"

namespace tarvik::code::state_detail {

// Has three outcomes: the stored text, an empty optional when MeansAbsent accepts the error, and
// otherwise the error itself. A successful read of an empty string is still a present value.
Result<std::optional<std::string>> ReadStored(Context& ctx, std::string_view key) {
  Result<std::string> got = ctx.GetObject(key);
  if (got.ok()) return std::optional<std::string>(std::move(got).value());
  if (MeansAbsent(got.err())) return std::optional<std::string>();
  return got.err();
}

// The key is escaped because it may hold raw bytes, such as the zero byte that ends a text part.
Err BadStoredValue(std::string_view key, const Err& why) {
  return Err::New("bad stored value at key " + PrintableBytes(key) + ": " + why.text());
}

Err CannotStore(std::string_view key, const Err& why) {
  return Err::New("cannot store value at key " + PrintableBytes(key) + ": " + why.text());
}

Err Overflow(std::string_view key) {
  return Err::New("int64 overflow at key " + PrintableBytes(key));
}

}  // namespace tarvik::code::state_detail
