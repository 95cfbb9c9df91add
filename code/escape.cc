/*
 * Turns bytes into printable ASCII, copying plain characters and spelling the others as hex
 * escapes.
 */
#include "code/escape.h"

namespace tarvik::code {

std::string PrintableBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so 0xff is 255 and c >> 4 is 15, the index of 'f'; a signed char could give a
  // negative index.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

}  // namespace tarvik::code
