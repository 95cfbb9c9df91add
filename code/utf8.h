// UTF-8: the one reading of UTF-8 text for the whole runtime.
//
// Valid means what the wire format checks for text fields (a request whose
// event name, log entry, argument name or response message is not valid
// UTF-8 cannot be sent to the node): shortest form, no surrogates, at most
// U+10FFFF.
//
//   DecodeUTF8("\xc3\xa9x")           -> {U+00E9, 2}
//   RepairUTF8("a\xe2\x82z")          -> "a\ufffd\ufffdz" (one U+FFFD per bad byte)
//   CutUTF8("ab\xc3\xa9", 3)          -> "ab"
//
// Repair replaces every byte that is not part of a valid character with
// U+FFFD and resumes at the next byte, so a truncated or broken sequence of
// n bytes becomes n replacement characters and the characters around it
// are kept. Every place that turns bytes into text uses this one rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::code {

// UTF8Char: one character read from the front of a text; `length` 0 when
// the text is empty or does not start with a valid character (then
// `code_point` is 0).
struct UTF8Char {
  char32_t code_point = 0;
  size_t length = 0;
};

// DecodeUTF8: the character that starts `text`.
UTF8Char DecodeUTF8(std::string_view text);

// ValidUTF8Length: the length of the valid UTF-8 sequence that starts
// `text` (1 to 4), or 0 when `text` is empty or does not start with one.
size_t ValidUTF8Length(std::string_view text);

// IsValidUTF8: true when all of `text` is valid UTF-8.
bool IsValidUTF8(std::string_view text);

// RepairUTF8: `text` with every byte that is not part of a valid character
// replaced by U+FFFD (EF BF BD).
std::string RepairUTF8(std::string_view text);

// CutUTF8: the longest front part of `text` of at most `limit` bytes that
// does not end inside a valid character. Bytes that belong to no valid
// character are single units and may be cut anywhere.
std::string_view CutUTF8(std::string_view text, size_t limit);

}  // namespace tarvik::code
