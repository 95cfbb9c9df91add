// Item: one typed value kept under one fixed key of contract state.
//
//   const code::Item<code::BigInt> kTotal("total");
//
//   code::Result<code::BigInt> total = kTotal.GetOr(ctx, 0);  // 0 while absent
//   if (!total.ok()) return code::FailWith(total.err());
//   if (code::Err e = kTotal.Set(ctx, *total + 1); e.failed()) return code::FailWith(e);
//   code::Result<code::BigInt> now = kTotal.Add(ctx, 5);     // read, add, write
//
// An Item holds its key and nothing else: each use reads or writes state
// through the call's context, so one Item (a constant of the contract) serves
// every call on every thread. The value's bytes are its codec's
// (<tarvik/value_codec.h>; JSONCodec in <tarvik/json.h>); the key is used as
// it is.
//
// How it fails:
// - A key that state lacks is no failure: Get answers nullopt, GetOr its
//   fallback, Add counts from zero. "Absent" is exactly what MeansAbsent
//   (<tarvik/err.h>) accepts; every other failed read (the node could not be
//   asked, or refused) is answered as the failure, unchanged, and never read
//   as absent.
// - A stored value its codec cannot read: "bad stored value at key <key>:
//   <why>", the key printed with \xNN for bytes outside printable ASCII.
// - A value its codec cannot write (JSONCodec, text that is not UTF-8):
//   "cannot store value at key <key>: <why>"; nothing is written.
// - Add past the int64_t range: "int64 overflow at key <key>"; nothing is
//   written.
// - Failed writes and deletes: the context's failure, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tarvik/bigint.h"
#include "tarvik/context.h"
#include "tarvik/err.h"
#include "tarvik/value_codec.h"

namespace tarvik::code {

// Shared by Item and Map; not for contract code.
namespace state_detail {

// ReadStored: the bytes under `key`, nullopt when MeansAbsent, or the failure.
Result<std::optional<std::string>> ReadStored(Context& ctx, std::string_view key);
Err BadStoredValue(std::string_view key, const Err& why);
Err CannotStore(std::string_view key, const Err& why);
Err Overflow(std::string_view key);

template <typename T, typename Codec>
Result<std::optional<T>> Get(Context& ctx, const std::string& key) {
  Result<std::optional<std::string>> bytes = ReadStored(ctx, key);
  if (!bytes.ok()) return bytes.err();
  if (!bytes->has_value()) return std::optional<T>();
  Result<T> value = Codec::Decode(**bytes);
  if (!value.ok()) return BadStoredValue(key, value.err());
  return std::optional<T>(std::move(value).value());
}

template <typename T, typename Codec>
Err Set(Context& ctx, const std::string& key, const T& value) {
  Result<std::string> bytes = Codec::Encode(value);
  if (!bytes.ok()) return CannotStore(key, bytes.err());
  return ctx.PutObject(key, *bytes);
}

template <typename T>
concept Counter = std::same_as<T, int64_t> || std::same_as<T, BigInt>;

template <Counter T, typename Codec>
Result<T> Add(Context& ctx, const std::string& key, const T& delta) {
  Result<std::optional<T>> got = Get<T, Codec>(ctx, key);
  if (!got.ok()) return got.err();
  T sum = got->value_or(T(0));
  if constexpr (std::is_same_v<T, int64_t>) {
    if (__builtin_add_overflow(sum, delta, &sum)) return Overflow(key);
  } else {
    sum += delta;
  }
  if (Err e = Set<T, Codec>(ctx, key, sum); e.failed()) return e;
  return sum;
}

}  // namespace state_detail

template <typename T, typename Codec = ValueCodec<T>>
class Item {
 public:
  explicit Item(std::string key) : key_(std::move(key)) {}

  // key: the state key, as given.
  const std::string& key() const { return key_; }

  // Get: the value, or nullopt when state holds none.
  Result<std::optional<T>> Get(Context& ctx) const {
    return state_detail::Get<T, Codec>(ctx, key_);
  }

  // GetOr: the value, or `fallback` when state holds none.
  Result<T> GetOr(Context& ctx, T fallback) const {
    Result<std::optional<T>> got = Get(ctx);
    if (!got.ok()) return got.err();
    if (!got->has_value()) return fallback;
    return std::move(**got);
  }

  // Set: writes the value.
  Err Set(Context& ctx, const T& value) const {
    return state_detail::Set<T, Codec>(ctx, key_, value);
  }

  // Delete: removes the value (devnode and the test kit answer ok when there
  // is none).
  Err Delete(Context& ctx) const { return ctx.DeleteObject(key_); }

  // Add: for int64_t and BigInt values, reads the value (zero when absent),
  // adds `delta` (negative to subtract), writes the sum and answers it.
  Result<T> Add(Context& ctx, const T& delta) const requires state_detail::Counter<T> {
    return state_detail::Add<T, Codec>(ctx, key_, delta);
  }

 private:
  std::string key_;
};

}  // namespace tarvik::code
