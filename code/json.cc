#include "tarvik/json.h"

#include "code/base64.h"

namespace tarvik::code {

Result<std::string> EncodeJSON(const nlohmann::json& value) {
  try {
    // dump() with no indent is the compact form; strict UTF-8 checking makes
    // a text that is not valid UTF-8 an encoder error.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Err::New(std::string("json: ") + e.what());
  }
}

void to_json(nlohmann::json& out, const Response& response) {
  out = nlohmann::json{
      {"status", response.Status},
      {"message", response.Message},
      {"body", EncodeBase64(response.Body)},
  };
}

}  // namespace tarvik::code
