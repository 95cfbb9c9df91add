// Display: bytes from a contract (bodies, messages, logs, events, keys, the
// programs' own stderr lines) made safe to print on a terminal.
//
//   ShowText("two\nlines", "    ")   // "two\n    lines"
//   ShowText("\x1b[2J", "")          // "\\x1b[2J": the escape is shown, not run
//   ShowText("\xff\x00", "")         // "0xff00": not text
//   ShowLine("k\0\xffz")             // "k\\x00\\xffz"
//
// Nothing a contract sends reaches the terminal raw: control characters
// (C0, DEL, C1) and the invisible characters that reorder or hide text
// (bidirectional controls, line and paragraph separators, zero-width
// marks) are written as escapes, and so is the backslash itself, so that
// two different texts never look the same. Tab and carriage return show as
// \t and \r. Text means valid UTF-8 (code/utf8.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::devnode {

// IsText: true when `bytes` is valid UTF-8.
bool IsText(std::string_view bytes);

// IsPlainText: true when `bytes` is valid UTF-8 that prints as it is (no
// character of it would be escaped).
bool IsPlainText(std::string_view bytes);

// ShowText: a body or message for the transcript. Valid UTF-8 is shown as
// text, each newline followed by `indent` so that continuation lines stay
// under their label; anything else is "0x" and lower-case hex.
std::string ShowText(std::string_view bytes, std::string_view indent);

// ShowLine: bytes as one line of text: newlines are written \n, and bytes
// that belong to no valid UTF-8 character are written \xNN among the text.
std::string ShowLine(std::string_view bytes);

// ShowAsWritten: a script line for the transcript, as written when it
// prints as it is (backslashes and tabs included), so a line copied from the
// transcript is the same command; otherwise ShowLine, so that no character a
// terminal acts on reaches it.
std::string ShowAsWritten(std::string_view line);

// ShowShort: ShowLine of at most the first `max` bytes, cut at a character
// boundary; a cut value ends with "..." and its full size,
// e.g. "aaaa... (300 bytes)".
std::string ShowShort(std::string_view bytes, size_t max);

// Quote: bytes as a devnode command word writes them, quoted and escaped when
// it is not a plain printable word.
std::string Quote(std::string_view bytes);

}  // namespace tarvik::devnode
