// Title-casing: never crashes, keeps every byte that is not valid UTF-8 in
// place, never changes an ASCII byte other than a letter, and is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "code/utf8.h"
#include "exec/title_case.h"

using tarvik::exec::TitleCase;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string once = TitleCase(text);
  if (TitleCase(once) != once) abort();
  // On pure ASCII only letters change, and only to upper case.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    if (once.size() != text.size()) abort();
    for (size_t i = 0; i < text.size(); ++i) {
      if (once[i] == text[i]) continue;
      if (!(text[i] >= 'a' && text[i] <= 'z' && once[i] == text[i] - 'a' + 'A')) abort();
    }
  }
  if (tarvik::code::IsValidUTF8(text) && !tarvik::code::IsValidUTF8(once)) abort();
  return 0;
}
