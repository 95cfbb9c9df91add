// The devnode command language, used by script files and the interactive
// shell. One command per line; "#" starts a comment outside quotes.
//
//   as alice                                   # initiator of later calls
//   call points initialize initSupply=1000
//   call points invoke action=transfer to=bob amount=10 --as alice
//   expect status=500 message="balance of from less than amount"
//   get points "Mbalance\x00bob"
//
// Words are separated by blanks. A double-quoted part of a word may hold
// blanks and the escapes \\ \" \n \r \t \0 and \xNN (any byte). An option
// "--name" takes the next word as its value, except the flags --trace,
// --force and --check-determinism, which take none.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/err.h"

namespace tarvik::devnode {

// Command: one parsed line.
struct Command {
  std::string verb;                                       // "call", "get", ...
  std::vector<std::string> words;                         // positional words after the verb
  std::vector<std::pair<std::string, std::string>> args;  // name=value words, in order
  std::map<std::string, std::string> options;             // --name value
  std::set<std::string> flags;                            // --trace, --force, --check-determinism
};

// ParseLine: the line's command, nothing (a blank or comment line), or a
// failure that says what is wrong on the line.
code::Result<std::optional<Command>> ParseLine(std::string_view line);

}  // namespace tarvik::devnode
