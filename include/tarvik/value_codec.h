// ValueCodec: how an Item or a Map (<tarvik/item.h>, <tarvik/map.h>) writes
// its values into state values and reads them back.
//
//   code::ValueCodec<code::BigInt>::Encode(code::BigInt(-42))  // "-42"
//   code::ValueCodec<int64_t>::Decode("7")                     // 7
//
// THE BYTE FORMAT IS STORED DATA. The codecs offered here:
// - std::string: the bytes, as they are.
// - code::BigInt: canonical base-10 text, as the points contract stores its
//   numbers ("0", "-5", "123456789012345678901234567890"); read with
//   BigInt::Parse's strict grammar.
// - int64_t: base-10 text in the same form, so that a counter reads the same
//   in devnode's `get` as a BigInt would and can later become one; read with
//   the same grammar, within the int64_t range.
// - JSON (any type nlohmann::json converts): JSONCodec<T> in the opt-in
//   <tarvik/json.h>, named as the third template argument of Item or Map.
//
// Decode fails with a text that says what the bytes are not ("not a base-10
// integer", "not an int64 number: out of range"); Item and Map put the key in
// front of it. Encode never fails, except JSONCodec's (text that is not
// UTF-8). Another type is stored by specialising ValueCodec, or by passing a
// codec type of one's own with the same two static members:
//   static Result<std::string> Encode(const T&);
//   static Result<T> Decode(std::string_view);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvik/bigint.h"
#include "tarvik/err.h"

namespace tarvik::code {

template <typename T>
struct ValueCodec;

template <>
struct ValueCodec<std::string> {
  static Result<std::string> Encode(const std::string& value) { return value; }
  static Result<std::string> Decode(std::string_view bytes) { return std::string(bytes); }
};

template <>
struct ValueCodec<BigInt> {
  static Result<std::string> Encode(const BigInt& value) { return value.String(); }
  static Result<BigInt> Decode(std::string_view bytes);
};

template <>
struct ValueCodec<int64_t> {
  static Result<std::string> Encode(int64_t value) { return std::to_string(value); }
  static Result<int64_t> Decode(std::string_view bytes);
};

}  // namespace tarvik::code
