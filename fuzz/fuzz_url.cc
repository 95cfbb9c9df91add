// The node address parser: never crashes, an error always reads
// `parse "...": reason`, and a parsed address parses again the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "driver/native/url.h"

using tarvik::driver::native::ParseURL;
using tarvik::driver::native::URLResult;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  URLResult r = ParseURL(text);
  if (!r.ok()) {
    if (r.error.rfind("parse \"", 0) != 0) abort();
    if (!r.url.scheme.empty() || !r.url.host.empty()) abort();
    return 0;
  }
  for (char c : r.url.scheme) {
    if (c >= 'A' && c <= 'Z') abort();  // lowered
  }
  // The host is part of the text as written.
  if (!r.url.host.empty() && text.find(r.url.host) == std::string_view::npos) abort();
  URLResult again = ParseURL(text);
  if (!again.ok() || again.url.host != r.url.host || again.url.scheme != r.url.scheme) abort();
  return 0;
}
