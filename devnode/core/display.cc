/*
 * Turns arbitrary bytes into printable text. Escaped walks the input one UTF-8 character at a time
 * and AppendChar picks each one's form, with Hidden deciding what may not appear raw. The Show
 * functions differ in how they treat newlines, invalid bytes and length, while Quote has its own
 * byte-by-byte escaping for command words.
 */
#include "devnode/core/display.h"

#include "code/utf8.h"

namespace tarvik::devnode {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Hidden: characters that a terminal acts on, or that change how the text
// around them looks without showing themselves.
bool Hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;  // C0, DEL, C1
  if (c == 0xad) return true;                            // soft hyphen
  if (c >= 0x200b && c <= 0x200f) return true;           // zero-width, LRM, RLM
  if (c >= 0x2028 && c <= 0x202e) return true;           // separators, bidi embeddings
  if (c >= 0x2060 && c <= 0x206f) return true;           // word joiner, bidi isolates
  if (c == 0xfeff) return true;                          // zero-width no-break space
  return false;
}

void AppendByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// AppendChar: one valid character as it is shown; `newline` is written for
// '\n'.
void AppendChar(std::string& out, std::string_view raw, char32_t c, std::string_view newline) {
  switch (c) {
    case '\n':
      out += newline;
      return;
    case '\t':
      out += "\\t";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (!Hidden(c)) {
    out += raw;
  } else if (c < 0x80) {
    AppendByte(out, static_cast<unsigned char>(c));
  } else {
    out += "\\u{";
    std::string digits;
    // Digits come out lowest first, so each goes in front: 0x202e yields e, 2, 0, 2 and reads
    // 202e. The loop writes at least one digit because c is 0x80 or more here.
    for (char32_t v = c; v != 0; v >>= 4) digits.insert(digits.begin(), kHex[v & 15]);
    out += digits;
    out += "}";
  }
}

// Escaped: `bytes` with every character shown; invalid bytes as \xNN.
std::string Escaped(std::string_view bytes, std::string_view newline) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    code::UTF8Char c = code::DecodeUTF8(bytes);
    // Length 0 means no valid character starts here. Only one byte is consumed, so decoding can
    // resume at the very next one.
    if (c.length == 0) {
      AppendByte(out, static_cast<unsigned char>(bytes[0]));
      bytes.remove_prefix(1);
      continue;
    }
    AppendChar(out, bytes.substr(0, c.length), c.code_point, newline);
    bytes.remove_prefix(c.length);
  }
  return out;
}

}  // namespace

bool IsText(std::string_view bytes) { return code::IsValidUTF8(bytes); }

bool IsPlainText(std::string_view bytes) {
  while (!bytes.empty()) {
    code::UTF8Char c = code::DecodeUTF8(bytes);
    if (c.length == 0 || c.code_point == '\\' || Hidden(c.code_point)) return false;
    bytes.remove_prefix(c.length);
  }
  return true;
}

std::string ShowText(std::string_view bytes, std::string_view indent) {
  // One invalid byte anywhere turns the whole value into hex, unlike ShowLine, which escapes just
  // that byte.
  if (IsText(bytes)) {
    // A final newline has no line after it to show it: it is written \n.
    bool final_newline = !bytes.empty() && bytes.back() == '\n';
    if (final_newline) bytes.remove_suffix(1);
    return Escaped(bytes, "\n" + std::string(indent)) + (final_newline ? "\\n" : "");
  }
  std::string out = "0x";
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string ShowLine(std::string_view bytes) { return Escaped(bytes, "\\n"); }

std::string ShowAsWritten(std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    code::UTF8Char c = code::DecodeUTF8(rest);
    if (c.length == 0 || c.code_point == '\n' || (Hidden(c.code_point) && c.code_point != '\t')) {
      // The whole line is escaped, not just the rest, so backslashes before the offending
      // character are doubled too.
      return ShowLine(line);
    }
    rest.remove_prefix(c.length);
  }
  return std::string(line);
}

std::string ShowShort(std::string_view bytes, size_t max) {
  // The limit counts input bytes; escapes can make the result longer than max.
  if (bytes.size() <= max) return ShowLine(bytes);
  return ShowLine(code::CutUTF8(bytes, max)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

std::string Quote(std::string_view bytes) {
  // An empty value must be quoted, or it would vanish as a word.
  bool plain = !bytes.empty() && IsPlainText(bytes);
  for (char c : bytes) {
    if (c == ' ' || c == '"' || c == '\\' || c == '#' || c == '=') plain = false;
  }
  // A word starting with -- is quoted even when every character in it is plain.
  if (plain && bytes.rfind("--", 0) != 0) return std::string(bytes);
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  // Works on bytes, not characters: once quoting is needed, an accented e becomes \xc3\xa9, though
  // the same letter in a plain word is left as it is.
  for (unsigned char c : bytes) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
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
        if (c < 0x20 || c >= 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tarvik::devnode
