/*
 * Turns one line of text into a Command in two passes. Tokenize first splits the line into words,
 * resolving quotes and escapes but remembering where an unquoted '=' stood and whether the word
 * began with a quote. ParseLine then uses those two marks to sort the words into flags, options,
 * arguments and positional words, since the text alone no longer shows what was quoted.
 */
#include "devnode/shell/script.h"

#include "devnode/core/display.h"

namespace tarvik::devnode {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Word {
  std::string text;
  // Position of the first '=' outside quotes, if any.
  std::optional<size_t> equals;
  bool quoted_start = false;
};

// Tokenize: splits a line into words; an error names the column.
std::optional<std::string> Tokenize(std::string_view line, std::vector<Word>& out) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    // '#' starts a comment only where a word would begin, so a#b stays one word.
    if (i >= line.size() || line[i] == '#') break;
    Word w;
    w.quoted_start = line[i] == '"';
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      char c = line[i];
      if (c == '"') {
        size_t open = i++;
        bool closed = false;
        while (i < line.size()) {
          char q = line[i++];
          if (q == '"') {
            closed = true;
            break;
          }
          if (q != '\\') {
            w.text += q;
            continue;
          }
          // A backslash at the very end of the line leaves closed false and is reported as an
          // unclosed quote.
          if (i >= line.size()) break;
          char e = line[i++];
          switch (e) {
            case '\\':
              w.text += '\\';
              break;
            case '"':
              w.text += '"';
              break;
            case 'n':
              w.text += '\n';
              break;
            case 'r':
              w.text += '\r';
              break;
            case 't':
              w.text += '\t';
              break;
            case '0':
              w.text += '\0';
              break;
            case 'x': {
              int hi = i < line.size() ? HexValue(line[i]) : -1;
              int lo = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
              if (hi < 0 || lo < 0) {
                // i is already past the 'x', so i - 1 is the backslash's column counted from 1: in
                // get p "\x4" that is column 8.
                return "column " + std::to_string(i - 1) + ": \\x needs two hex digits";
              }
              w.text += static_cast<char>(hi * 16 + lo);
              i += 2;
              break;
            }
            default:
              return "column " + std::to_string(i - 1) + ": unknown escape \\" + std::string(1, e) +
                     " (use \\\\ \\\" \\n \\r \\t \\0 or \\xNN)";
          }
        }
        if (!closed) return "column " + std::to_string(open + 1) + ": unclosed quote";
        continue;
      }
      // Quoted characters are consumed above and never get here, so "a=b" in quotes is no
      // argument. The offset counts in the unescaped text.
      if (c == '=' && !w.equals) w.equals = w.text.size();
      w.text += c;
      ++i;
    }
    out.push_back(std::move(w));
  }
  return std::nullopt;
}

}  // namespace

code::Result<std::optional<Command>> ParseLine(std::string_view line) {
  std::vector<Word> words;
  if (auto err = Tokenize(line, words)) return code::Err::New(*err);
  if (words.empty()) return std::nullopt;
  Command cmd;
  cmd.verb = words[0].text;
  for (size_t i = 1; i < words.size(); ++i) {
    Word& w = words[i];
    // A quoted "--as" is a plain word, and so is a bare -- because of the length test.
    if (!w.quoted_start && w.text.size() > 2 && w.text.rfind("--", 0) == 0) {
      std::string name = w.text.substr(2);
      if (name == "trace" || name == "force" || name == "check-determinism") {
        cmd.flags.insert(std::move(name));
        continue;
      }
      if (i + 1 >= words.size()) return code::Err::New("option --" + name + " needs a value");
      // The next word is taken whatever it looks like, even --trace. A repeated option keeps its
      // last value.
      cmd.options[name] = words[++i].text;
    } else if (w.equals && *w.equals > 0) {
      // Only the first '=' splits: a=b=c gives the name a and the value b=c.
      cmd.args.emplace_back(w.text.substr(0, *w.equals), w.text.substr(*w.equals + 1));
    } else if (w.equals && *w.equals == 0) {
      return code::Err::New("argument \"" + w.text + "\" has no name before '='");
    } else {
      cmd.words.push_back(std::move(w.text));
    }
  }
  return std::optional<Command>(std::move(cmd));
}

}  // namespace tarvik::devnode
