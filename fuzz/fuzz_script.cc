// The devnode script and shell line parser: never crashes, and a parsed
// command written back with Quote parses to the same command (aborts when
// it does not).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "devnode/core/display.h"
#include "devnode/shell/script.h"

using namespace tarvik::devnode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // one line at a time
  auto r = ParseLine(line);
  if (!r.ok() && r.err().text().empty()) abort();  // a failure says what is wrong
  if (!r.ok() || !r->has_value()) return 0;
  const Command& c = **r;
  // Written back: the verb, the words, name=value args and --options.
  std::string back = Quote(c.verb);
  for (const std::string& w : c.words) back += " " + Quote(w);
  for (const auto& [name, value] : c.args) back += " " + Quote(name) + "=" + Quote(value);
  for (const auto& [name, value] : c.options) back += " --" + Quote(name) + " " + Quote(value);
  for (const std::string& flag : c.flags) back += " --" + flag;
  (void)ShowText(line, "  ");  // the transcript shows any line without failing
  // What a dump writes, load reads back: the same command, field by field.
  auto again = ParseLine(back);
  if (!again.ok() || !again->has_value()) abort();
  const Command& d = **again;
  if (d.verb != c.verb || d.words != c.words || d.args != c.args || d.options != c.options ||
      d.flags != c.flags) {
    abort();
  }
  return 0;
}
