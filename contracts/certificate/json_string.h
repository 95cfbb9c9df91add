// The string form of the certificate records' JSON.
//
// The records are read by other programs that may embed them in web pages,
// so the form is fixed byte for byte:
//   `"` and `\`                   -> backslash escape
//   line feed, carriage return, tab -> \n \r \t
//   other bytes below 0x20, `<` `>` `&` -> \u00xx, lower-case hex
//   U+2028, U+2029                -> \u2028, \u2029
//   each byte not part of valid UTF-8 -> \ufffd
//   everything else               -> as is (non-ASCII included)
//
//   std::string out;
//   AppendJSONString(out, "a<b");  // out == R"("a\u003cb")"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "code/utf8.h"

namespace tarvik::contracts::certificate {

// AppendJSONString: appends `text` as a quoted JSON string to `out`.
void AppendJSONString(std::string& out, std::string_view text);

using code::IsValidUTF8;
using code::ValidUTF8Length;

}  // namespace tarvik::contracts::certificate
