/*
 * Consumes the input from the front, one byte at a time for ASCII and bad bytes and one whole
 * sequence for valid UTF-8, so the bytes of a multi-byte character never reach the ASCII escapes.
 */
#include "contracts/certificate/json_string.h"

namespace tarvik::contracts::certificate {

void AppendJSONString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    size_t len = ValidUTF8Length(text);
    // Zero has to be handled here: removing a prefix of zero bytes further down would loop
    // forever.
    if (len == 0) {
      // One replacement per bad byte; decoding resumes at the next byte.
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    std::string_view seq = text.substr(0, len);
    // JSON allows these two characters raw, but older JavaScript ends a line at them even inside a
    // string literal.
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    text.remove_prefix(len);
  }
  out += '"';
}

}  // namespace tarvik::contracts::certificate
