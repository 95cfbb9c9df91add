// UTF-8 validity, as the wire format checks it for text fields: a request
// whose text field (an event name, a log entry, an argument name, a
// response's message) is not valid UTF-8 cannot be sent to the node.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvik::code {

// ValidUTF8Length: the length of the valid UTF-8 sequence that starts
// `text` (1 to 4), or 0 when `text` is empty or does not start with one.
// Valid means shortest form, no surrogates, at most U+10FFFF.
size_t ValidUTF8Length(std::string_view text);

// IsValidUTF8: true when all of `text` is valid UTF-8.
bool IsValidUTF8(std::string_view text);

}  // namespace tarvik::code
