#include <cstdint>
#include <string>

#include "code/context.h"

namespace tarvik::code {

Result<std::string> EncodeJSON(const nlohmann::json& value) {
  try {
    // dump() with no indent is the compact form; strict UTF-8 checking makes
    // a text that is not valid UTF-8 an encoder error.
    return {value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict), Err()};
  } catch (const nlohmann::json::exception& e) {
    return {std::string(), Err::New(std::string("json: ") + e.what())};
  }
}

namespace {

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string Base64(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += rest == 2 ? kAlphabet[n >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& out, const Response& response) {
  out = nlohmann::json{
      {"status", response.Status},
      {"message", response.Message},
      {"body", Base64(response.Body)},
  };
}

}  // namespace tarvik::code
