// JSON for contracts, opt-in: the encoder behind Context::EmitJSONEvent, an
// OK response with a JSON body, a value codec that keeps JSON in state, and
// the JSON forms of a Response and a BigInt (found by nlohmann::json's
// conversion, so either can be put into a JSON value).
//
//   #include <tarvik/json.h>
//
//   nlohmann::json entry = {{"owner", ctx.Caller()}, {"result", response}};
//   code::Result<std::string> text = code::EncodeJSON(entry);
//   ctx.EmitJSONEvent("saved", entry).IgnoreError();
//   return code::OKJSON(nlohmann::json{{"yes", code::BigInt(3)}});  // {"yes":"3"}
//   const code::Map<std::string, Entry, code::JSONCodec<Entry>> kEntries("r/");
//
// This is the one public header that includes a header of another library
// (nlohmann/json.hpp). Link tarvik::json (find_package(tarvik COMPONENTS
// json)) or use pkg-config's tarvik-json, which bring that library along.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tarvik/bigint.h"
#include "tarvik/context.h"
#include "tarvik/err.h"
#include "tarvik/response.h"

namespace tarvik::code {

// EncodeJSON: compact JSON text of `value`, or the encoder's error (for
// example for a text that is not valid UTF-8).
Result<std::string> EncodeJSON(const nlohmann::json& value);

// The JSON form of a Response: the keys "status", "message" and "body", each
// present also when empty; Body is bytes and is written as standard base64.
void to_json(nlohmann::json& out, const Response& response);

// JSONEncoder (declared in <tarvik/context.h>): a value is converted to a
// JSON value, then encoded; a conversion that throws answers "json: " and
// its text.
template <typename T>
struct JSONEncoder {
  static Result<std::string> Encode(const T& value) {
    try {
      return EncodeJSON(nlohmann::json(value));
    } catch (const std::exception& e) {
      return Err::New(std::string("json: ") + e.what());
    }
  }
};

// OKJSON: status 200 with the compact JSON text of `value` (a JSON value or
// anything convertible to one) as its body. A value that cannot be written
// as JSON (a text that is not valid UTF-8) answers status 500 with the
// encoder's error instead.
template <typename T>
Response OKJSON(const T& value) {
  Result<std::string> text = JSONEncoder<T>::Encode(value);
  if (!text.ok()) return FailWith(text.err());
  return OK(std::move(text).value());
}

// The JSON form of a BigInt: a JSON string of its base-10 text ("-12"),
// exact at any size (a JSON number is not, for the many readers that hold
// numbers as doubles). Read back from such a string or from a JSON integer;
// anything else throws std::invalid_argument, which JSONCodec and
// JSONEncoder answer as "json: " and its text.
void to_json(nlohmann::json& out, const BigInt& value);
void from_json(const nlohmann::json& in, BigInt& value);

// JSONCodec<T>: a value codec (<tarvik/value_codec.h>) that stores a T as the
// compact JSON text of its conversion, for Item and Map:
//   code::Item<Config, code::JSONCodec<Config>> kConfig("config");
// Reading fails with "json: " and the parser's or the conversion's text;
// writing fails as EncodeJSON does.
template <typename T>
struct JSONCodec {
  static Result<std::string> Encode(const T& value) { return JSONEncoder<T>::Encode(value); }
  static Result<T> Decode(std::string_view bytes) {
    try {
      return nlohmann::json::parse(bytes).get<T>();
    } catch (const std::exception& e) {
      return Err::New(std::string("json: ") + e.what());
    }
  }
};

}  // namespace tarvik::code
