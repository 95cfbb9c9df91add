#include "exec/title_case.h"

#include <utf8proc.h>

#include "code/utf8.h"

namespace tarvik::exec {
namespace {

bool IsAsciiWordChar(utf8proc_int32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The non-ASCII code points with the Unicode White_Space property. None of
// them is a letter or a digit, so "not a letter or digit and white space"
// is membership in this list.
bool IsNonAsciiWhiteSpace(utf8proc_int32_t c) {
  switch (c) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool IsSeparator(utf8proc_int32_t c) {
  if (c < 0x80) return !IsAsciiWordChar(c);
  return IsNonAsciiWhiteSpace(c);
}

}  // namespace

std::string TitleCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool at_word_start = true;
  while (!name.empty()) {
    code::UTF8Char ch = code::DecodeUTF8(name);
    if (ch.length == 0) {  // not valid UTF-8: copy one byte as it is
      out.push_back(name.front());
      name.remove_prefix(1);
      at_word_start = false;
      continue;
    }
    auto c = static_cast<utf8proc_int32_t>(ch.code_point);
    if (at_word_start) {
      utf8proc_uint8_t buf[4];
      utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_totitle(c), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    } else {
      out += name.substr(0, ch.length);
    }
    at_word_start = IsSeparator(c);
    name.remove_prefix(ch.length);
  }
  return out;
}

}  // namespace tarvik::exec
