// Base64: the standard alphabet (`+` and `/`) with `=` padding, as the JSON
// forms of byte strings use it.
//
//   std::string text = EncodeBase64("\x00\xff");  // "AP8="
//   std::optional<std::string> bytes = DecodeBase64(text);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::code {

// EncodeBase64: the padded standard base64 text of `bytes`.
std::string EncodeBase64(std::string_view bytes);

// DecodeBase64: the bytes of padded standard base64 `text`, or nullopt when
// the text is not of that form (length not a multiple of 4, a character
// outside the alphabet, misplaced padding). Unused low bits of the last
// character are ignored.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tarvik::code
