#include "contracts/certificate/json_string.h"

namespace tarvik::contracts::certificate {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

}  // namespace

size_t ValidUTF8Length(std::string_view text) {
  if (text.empty()) return 0;
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return 1;
  size_t len = 0;
  // The range of the second byte narrows for the first bytes whose plain
  // continuation range would allow overlong forms, surrogates or code points
  // beyond U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    if (!IsContinuation(at(i))) return 0;
  }
  return len;
}

bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    size_t len = ValidUTF8Length(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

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
    if (len == 0) {
      // One replacement per bad byte; decoding resumes at the next byte.
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    std::string_view seq = text.substr(0, len);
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
