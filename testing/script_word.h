// ScriptWord: text as one word of a devnode command line, for the scripts
// and messages the test kit writes.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::testing {

// Plain words go as they are; anything else (blanks, quotes, '=', '#', bytes
// outside printable ASCII, a leading "--" that would read as an option, the
// empty text) goes in double quotes with the escapes the script reader knows.
std::string ScriptWord(std::string_view text);

// QuotedText: `text` in double quotes, with those escapes, always.
std::string QuotedText(std::string_view text);

}  // namespace tarvik::testing
