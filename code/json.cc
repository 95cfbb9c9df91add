/*
 * Converts contract values to and from JSON: responses are written, big integers go both ways, and
 * encoding reports a failure as an error value instead of throwing. Reading a big integer does
 * throw, so its caller must catch.
 */
#include "tarvik/json.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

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

// Written as a string, so a reader that holds JSON numbers as doubles loses no digits.
void to_json(nlohmann::json& out, const BigInt& value) { out = value.String(); }

void from_json(const nlohmann::json& in, BigInt& value) {
  std::optional<BigInt> parsed;
  if (in.is_string()) {
    parsed = BigInt::Parse(in.get_ref<const std::string&>());
  } else if (in.is_number_unsigned()) {
    // Goes through text because the value may exceed int64_t, as 18446744073709551615 does. This
    // test must come before the next one, since is_number_integer() is also true for unsigned
    // numbers.
    parsed = BigInt::Parse(std::to_string(in.get<uint64_t>()));
  } else if (in.is_number_integer()) {
    parsed = BigInt(in.get<int64_t>());
  }
  // Still empty for a fraction, null or another type, and for a string that Parse refused.
  // Throwing here leaves `value` untouched.
  if (!parsed) {
    throw std::invalid_argument(
        std::string("a big integer is a JSON integer or a string of base-10 "
                    "digits, not this ") +
        in.type_name());
  }
  value = std::move(*parsed);
}

}  // namespace tarvik::code
