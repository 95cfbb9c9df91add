// The node address parser: never crashes, an error always reads
// `parse "...": reason`, and a parsed address, printed, parses again to the
// same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "driver/native/url.h"

using tarvik::driver::native::ParseURL;
using tarvik::driver::native::URL;

namespace {

// Printed: `url` written back as text, each part with the mark that
// introduces it; an authority ("//") wherever the parse could have found
// one, so that a path that itself starts with "//" is not read as a host.
std::string Printed(const URL& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.opaque.empty()) {
    out += url.opaque;
  } else {
    if (!url.user.empty() || !url.host.empty() || url.path.rfind("//", 0) == 0) {
      out += "//";
      if (!url.user.empty()) out += url.user + "@";
      out += url.host;
    }
    out += url.path;
  }
  if (!url.query.empty()) out += "?" + url.query;
  if (!url.fragment.empty()) out += "#" + url.fragment;
  return out;
}

bool Same(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.user == b.user && a.host == b.host &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tarvik::code::Result<URL> r = ParseURL(text);
  if (!r.ok()) {
    if (r.err().text().rfind("parse \"", 0) != 0) abort();
    return 0;
  }
  for (char c : r->scheme) {
    if (c >= 'A' && c <= 'Z') abort();  // lowered
  }
  // The host is part of the text as written.
  if (!r->host.empty() && text.find(r->host) == std::string_view::npos) abort();
  // The printed form parses to the same parts.
  tarvik::code::Result<URL> again = ParseURL(Printed(*r));
  if (!again.ok() || !Same(*again, *r)) abort();
  return 0;
}
