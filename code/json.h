// JSON text for contracts: the encoder behind Context::EmitJSONEvent and the
// JSON form of a Response (found by nlohmann::json's conversion, so a
// Response can be put into a JSON value or emitted as an event).
//
//   nlohmann::json entry = {{"owner", ctx.Caller()}, {"result", response}};
//   code::Result<std::string> text = code::EncodeJSON(entry);
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "code/response.h"
#include "code/result.h"

namespace tarvik::code {

// EncodeJSON: compact JSON text of `value`, or the encoder's error (for
// example for a text that is not valid UTF-8).
Result<std::string> EncodeJSON(const nlohmann::json& value);

// The JSON form of a Response: the keys "status", "message" and "body", each
// present also when empty; Body is bytes and is written as standard base64.
void to_json(nlohmann::json& out, const Response& response);

}  // namespace tarvik::code
