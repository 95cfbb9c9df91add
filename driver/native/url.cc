#include "driver/native/url.h"

#include <utf8proc.h>

#include <cstdio>

#include "code/utf8.h"

namespace tarvik::driver::native {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits the scheme off: "scheme:rest". No scheme (a first character that
// cannot start one, or a character not allowed in one before any colon)
// leaves the whole text as the rest.
bool SplitScheme(std::string_view text, std::string* scheme, std::string_view* rest,
                 std::string* error) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        *error = "missing protocol scheme";
        return false;
      }
      *scheme = Lower(text.substr(0, i));
      *rest = text.substr(i + 1);
      return true;
    }
    break;
  }
  *rest = text;
  return true;
}

// Every "%" must start a two-digit hexadecimal escape.
bool CheckEscapes(std::string_view s, std::string* error) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      *error = "invalid URL escape " + Quote(bad);
      return false;
    }
  }
  return true;
}

bool IsHostChar(char c) {
  // unreserved, sub-delims, ":" and "%" (escapes are checked separately)
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '%':
      return true;
    default:
      return static_cast<unsigned char>(c) >= 0x80;  // internationalised names
  }
}

bool ValidPort(std::string_view port) {
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool ParseHost(std::string_view host, std::string* error) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      *error = "missing ']' in host";
      return false;
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !ValidPort(after.substr(1)))) {
      *error = "invalid port " + Quote(after) + " after host";
      return false;
    }
    return CheckEscapes(host, error);
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidPort(port.substr(1))) {
      *error = "invalid port " + Quote(port) + " after host";
      return false;
    }
  }
  for (char c : host) {
    if (!IsHostChar(c)) {
      *error = "invalid character " + Quote(std::string_view(&c, 1)) + " in host name";
      return false;
    }
  }
  return CheckEscapes(host, error);
}

void AppendEscapedCodePoint(std::string* out, utf8proc_int32_t c) {
  char buf[16];
  if (c < 0x10000) {
    snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  *out += buf;
}

bool Printable(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    case UTF8PROC_CATEGORY_ZS:
      return c == ' ';
    default:
      return true;
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  while (!text.empty()) {
    code::UTF8Char ch = code::DecodeUTF8(text);
    if (ch.length == 0) {
      snprintf(buf, sizeof buf, "\\x%02x",
               static_cast<unsigned>(static_cast<unsigned char>(text[0])));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    auto c = static_cast<utf8proc_int32_t>(ch.code_point);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else if (Printable(c)) {
          out += text.substr(0, ch.length);
        } else {
          AppendEscapedCodePoint(&out, c);
        }
    }
    text.remove_prefix(ch.length);
  }
  out += '"';
  return out;
}

URLResult ParseURL(std::string_view text) {
  URLResult result;
  auto fail = [&](const std::string& reason) {
    result.url = URL{};
    result.error = "parse " + Quote(text) + ": " + reason;
    return result;
  };
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    result.url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::string error;
  if (!SplitScheme(rest, &result.url.scheme, &rest, &error)) return fail(error);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    result.url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!result.url.scheme.empty() && !rest.empty() && rest[0] != '/') {
    // "scheme:opaque", as in "localhost:7000"
    result.url.opaque = std::string(rest);
    return result;
  }
  if (result.url.scheme.empty()) {
    // A relative reference: a colon in its first segment would read as a
    // scheme, so RFC 3986 forbids it.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      result.url.user = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (!ParseHost(host, &error)) return fail(error);
    result.url.host = std::string(host);
  }
  if (!CheckEscapes(rest, &error)) return fail(error);
  result.url.path = std::string(rest);
  return result;
}

}  // namespace tarvik::driver::native
