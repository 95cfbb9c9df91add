#include "code/utf8.h"

namespace tarvik::code {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xc0) == 0x80; }

constexpr std::string_view kReplacement = "\xef\xbf\xbd";

}  // namespace

UTF8Char DecodeUTF8(std::string_view text) {
  if (text.empty()) return {};
  auto at = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = at(0);
  if (c < 0x80) return {c, 1};
  size_t len = 0;
  char32_t cp = 0;
  // The range of the second byte narrows for the first bytes whose plain
  // continuation range would allow overlong forms, surrogates or code points
  // beyond U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {};
  }
  if (text.size() < len) return {};
  if (at(1) < lo || at(1) > hi) return {};
  for (size_t i = 1; i < len; ++i) {
    if (!IsContinuation(at(i))) return {};
    cp = (cp << 6) | (at(i) & 0x3f);
  }
  return {cp, len};
}

size_t ValidUTF8Length(std::string_view text) { return DecodeUTF8(text).length; }

bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    size_t len = ValidUTF8Length(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

std::string RepairUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t len = ValidUTF8Length(text);
    if (len == 0) {
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    out += text.substr(0, len);
    text.remove_prefix(len);
  }
  return out;
}

std::string_view CutUTF8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Only a character starting in the last three bytes before the cut can
  // straddle it; at most one valid character can.
  for (size_t back = 1; back <= 3 && back <= limit; ++back) {
    size_t start = limit - back;
    if (ValidUTF8Length(text.substr(start)) > back) return text.substr(0, start);
  }
  return text.substr(0, limit);
}

}  // namespace tarvik::code
