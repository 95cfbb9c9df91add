#include "driver/native/url.h"

#include <utf8proc.h>

#include <cstdio>

#include "code/utf8.h"

namespace tarvik::driver::native {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsLetterDigitOr(char c, std::string_view punctuation) {
  return IsAlpha(c) || IsDigit(c) || punctuation.find(c) != std::string_view::npos;
}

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

int Unhex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A host names ASCII bytes as they are: unreserved characters, sub-delims,
// ":" for the port and "[" "]" for an IPv6 literal. "<", ">" and '"' pass
// too, as the node operators' tools let them. Bytes from 0x80 up belong to
// internationalised names and pass as they are.
constexpr std::string_view kHostPunctuation = "-._~!$&'()*+,;=:[]<>\"";
bool IsHostByte(unsigned char c) {
  if (c >= 0x80) return false;  // callers let these through themselves
  return IsLetterDigitOr(static_cast<char>(c), kHostPunctuation);
}

// How strictly CheckEscapes reads a part.
enum class Part {
  kOther,  // user information, path, fragment: escapes must be well formed
  kHost,   // also: only bytes from 0x80 up (and "%25") may be escaped
  kZone,   // an IPv6 zone: an escape must stand for a host byte, a blank or "%"
};

// CheckEscapes reads `s` from left to right and reports the first fault:
// an escape that is not "%" and two hexadecimal digits (quoted as "%" and at
// most the two bytes after it), an escape the part does not allow, or in a
// host or zone an ASCII byte that is not a host byte.
std::string CheckEscapes(std::string_view s, Part part) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return "invalid URL escape " + Quote(s.substr(i, 3));
      }
      std::string_view escape = s.substr(i, 3);
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && escape != "%25") {
        return "invalid URL escape " + Quote(escape);
      }
      if (part == Part::kZone) {
        auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && !IsHostByte(v)) {
          return "invalid URL escape " + Quote(escape);
        }
      }
      i += 3;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (part != Part::kOther && c < 0x80 && !IsHostByte(c)) {
      return "invalid character " + Quote(s.substr(i, 1)) + " in host name";
    }
    ++i;
  }
  return "";
}

// A port after the host: nothing, or ":" and digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// CheckHost: the bracket and the port first, then the bytes and escapes. In
// an IPv6 literal, "%25" starts a zone ("[fe80::1%25eth0]:7000"), whose
// escapes follow their own rule up to the "]".
std::string CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return "invalid port " + Quote(port) + " after host";
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      std::string error = CheckEscapes(host.substr(0, zone), Part::kHost);
      if (error.empty()) error = CheckEscapes(host.substr(zone, close - zone), Part::kZone);
      if (error.empty()) error = CheckEscapes(host.substr(close), Part::kHost);
      return error;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return "invalid port " + Quote(port) + " after host";
  }
  return CheckEscapes(host, Part::kHost);
}

// What user information may hold as it is: unreserved characters,
// sub-delims, ":" between name and password, and "%" and "@" (their use is
// checked apart).
constexpr std::string_view kUserinfoPunctuation = "-._:~!$&'()*+,;=%@";
bool IsUserinfoByte(char c) { return IsLetterDigitOr(c, kUserinfoPunctuation); }

// CheckUserinfo: the bytes, then the escapes of the name and of the password
// (split at the first ":") each on its own, so an escape cut short by the
// ":" reads as cut short.
std::string CheckUserinfo(std::string_view user) {
  for (char c : user) {
    if (!IsUserinfoByte(c)) return "net/url: invalid userinfo";
  }
  size_t colon = user.find(':');
  std::string error = CheckEscapes(user.substr(0, colon), Part::kOther);
  if (error.empty() && colon != std::string_view::npos) {
    error = CheckEscapes(user.substr(colon + 1), Part::kOther);
  }
  return error;
}

// ParseReference parses the text before the fragment; it answers the reason
// of a failure, or "" with `url` filled in.
std::string ParseReference(std::string_view text, URL* url) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return "net/url: invalid control character in URL";
    }
  }
  std::string_view rest;
  std::string error;
  if (!SplitScheme(text, &url->scheme, &rest, &error)) return error;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url->query = std::string(rest.substr(q + 1));  // kept as written, never checked
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url->scheme.empty()) {
      // "scheme:opaque", as in "localhost:7000": nothing more to check.
      url->opaque = std::string(rest);
      return "";
    }
    // A relative reference: a colon in its first segment would read as a
    // scheme, so RFC 3986 forbids it.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (error = CheckHost(host); !error.empty()) return error;
    if (at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at);
      if (error = CheckUserinfo(user); !error.empty()) return error;
      url->user = std::string(user);
    }
    url->host = std::string(host);
  }
  if (error = CheckEscapes(rest, Part::kOther); !error.empty()) return error;
  url->path = std::string(rest);
  return "";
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

code::Result<URL> ParseURL(std::string_view text) {
  URL url;
  auto fail = [](std::string_view quoted, const std::string& reason) {
    return code::Err::New("parse " + Quote(quoted) + ": " + reason);
  };
  // Everything before the first "#" is parsed first and a failure there
  // quotes only that; the fragment's escapes come last and a failure there
  // quotes the whole text.
  size_t hash = text.find('#');
  std::string_view before = text.substr(0, hash);
  if (std::string reason = ParseReference(before, &url); !reason.empty()) {
    return fail(before, reason);
  }
  if (hash != std::string_view::npos) {
    std::string_view fragment = text.substr(hash + 1);
    if (std::string reason = CheckEscapes(fragment, Part::kOther); !reason.empty()) {
      return fail(text, reason);
    }
    url.fragment = std::string(fragment);
  }
  return url;
}

}  // namespace tarvik::driver::native
