// The JSON string encoder: its output always parses as one JSON string, and
// gives back the text with each byte outside valid UTF-8 replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "code/utf8.h"
#include "contracts/certificate/json_string.h"

using tarvik::contracts::certificate::AppendJSONString;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  AppendJSONString(out, text);
  nlohmann::json parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_string()) abort();
  // The repaired text: valid characters kept, every other byte U+FFFD.
  std::string repaired;
  std::string_view rest = text;
  while (!rest.empty()) {
    tarvik::code::UTF8Char ch = tarvik::code::DecodeUTF8(rest);
    if (ch.length == 0) {
      repaired += "\xef\xbf\xbd";
      rest.remove_prefix(1);
    } else {
      repaired += rest.substr(0, ch.length);
      rest.remove_prefix(ch.length);
    }
  }
  if (parsed.get<std::string>() != repaired) abort();
  // Nothing that a web page could read as markup, and no raw separators.
  if (out.find_first_of("<>&") != std::string::npos) abort();
  if (out.find("\xe2\x80\xa8") != std::string::npos ||
      out.find("\xe2\x80\xa9") != std::string::npos) {
    abort();
  }
  return 0;
}
