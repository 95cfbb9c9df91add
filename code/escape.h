// PrintableBytes: arbitrary bytes (a state key, a serialized request) as
// printable ASCII, for messages and failure output that must stay valid text.
//
//   PrintableBytes(std::string("Mm\0a", 4));  // "Mm\\x00a"
#pragma once

#include <string>
#include <string_view>

namespace tarvik::code {

// PrintableBytes: `bytes` with every byte outside printable ASCII (0x20 to
// 0x7e), and the backslash itself, written as \xNN with lower-case hex
// digits. Escaping the backslash keeps the form one-to-one: two different
// byte strings never print the same.
std::string PrintableBytes(std::string_view bytes);

}  // namespace tarvik::code
