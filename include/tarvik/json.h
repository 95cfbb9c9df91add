// JSON for contracts, opt-in: the encoder behind Context::EmitJSONEvent and
// the JSON form of a Response (found by nlohmann::json's conversion, so a
// Response can be put into a JSON value or emitted as an event).
//
//   #include <tarvik/json.h>
//
//   nlohmann::json entry = {{"owner", ctx.Caller()}, {"result", response}};
//   code::Result<std::string> text = code::EncodeJSON(entry);
//   ctx.EmitJSONEvent("saved", entry).IgnoreError();
//
// This is the one public header that includes a header of another library
// (nlohmann/json.hpp). Link tarvik::json (find_package(tarvik COMPONENTS
// json)) or use pkg-config's tarvik-json, which bring that library along.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace tarvik::code
