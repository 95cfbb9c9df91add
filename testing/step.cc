/*
 * Turns a test step into text, either as a command line for a script or as a readable message.
 * Both forms pass each name and value through ScriptWord, which falls back to QuotedText when a
 * word can't stand bare.
 */
#include "tarvik/testing/step.h"

#include <cstring>

#include "testing/script_word.h"

namespace tarvik::testing {

std::string QuotedText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up stay positive for the range test and the table index; 0xff
  // becomes \xff and a newline becomes \x0a.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ScriptWord(std::string_view text) {
  bool plain = !text.empty() && text.rfind("--", 0) != 0;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("_-.,:/@+%", c) != nullptr;
    // strchr also matches the terminating zero of its list, so a zero byte has to be ruled out
    // separately.
    if (!ok || c == '\0') plain = false;
  }
  return plain ? std::string(text) : QuotedText(text);
}

// With contract c, method inc, argument by=1 and actor bob, this gives: call c inc by=1 --as bob
std::string ScriptLine(std::string_view contract, const Step& step) {
  std::string line = "call " + ScriptWord(contract) + " " + ScriptWord(step.method);
  for (const auto& [name, value] : step.args)
    line += " " + ScriptWord(name) + "=" + ScriptWord(value);
  return line + " --as " + ScriptWord(step.actor);
}

std::ostream& operator<<(std::ostream& os, const Step& step) {
  os << "as " << ScriptWord(step.actor) << ": " << ScriptWord(step.method);
  for (const auto& [name, value] : step.args)
    os << " " << ScriptWord(name) << "=" << ScriptWord(value);
  return os;
}

}  // namespace tarvik::testing
