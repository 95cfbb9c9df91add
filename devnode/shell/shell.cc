/*
 * Runs command lines and writes their results to the sink. Execute clears the per-command buffers,
 * parses and runs the line, then writes the collected transcript as it is or wrapped in one JSON
 * object. RunScript and both forms of Interactive feed it lines until input ends, quit_ is set or
 * the stop check answers true. The counters, the initiator and the last call's outcome carry over
 * from line to line.
 */
#include "devnode/shell/shell.h"

#include <unistd.h>

#include <sstream>

#include "code/utf8.h"
#include "devnode/core/display.h"

namespace tarvik::devnode {

Shell::Shell(DevNode& node, std::ostream& out, bool json) : node_(node), sink_(out), json_(json) {}

// Always answers false, so a command can return it directly. A second failure in one command
// counts again and replaces error_.
bool Shell::Fail(const std::string& where, const std::string& what) {
  ++failures_;
  error_ = (where.empty() ? "" : where + ": ") + what;
  out_ << "  error" << (where.empty() ? "" : " at " + where) << ": " << what << "\n";
  return false;
}

bool Shell::Execute(const std::string& line, const std::string& where) {
  out_.str("");
  error_.clear();
  fields_ = nlohmann::json::object();
  code::Result<std::optional<Command>> parsed = ParseLine(line);
  bool ok;
  if (!parsed.ok()) {
    ok = Fail(where, parsed.err().text());
  } else if (!*parsed) {
    // A blank or comment line writes nothing, not even a JSON object.
    return true;
  } else {
    // A store that fails (a state file that is busy, a full disk) fails the
    // command, not devnode.
    try {
      ok = Run(**parsed, where);
    } catch (const std::exception& e) {
      ok = Fail(where, e.what());
    }
  }
  if (!json_) {
    sink_ << out_.str();
    return ok;
  }
  nlohmann::json result = {{"command", IsText(line) ? line : code::RepairUTF8(line)}, {"ok", ok}};
  if (!ok) result["error"] = error_;
  // Copied after the general fields, so a command's own field of the same name would win.
  for (auto& [name, value] : fields_.items()) result[name] = value;
  nlohmann::json output = nlohmann::json::array();
  std::istringstream lines(out_.str());
  for (std::string l; std::getline(lines, l);) output.push_back(l);
  result["output"] = std::move(output);
  // Every text put in is valid UTF-8; replace is a second guard.
  sink_ << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return ok;
}

bool Shell::RunScript(std::istream& in, const std::string& name, bool echo) {
  int number = 0;
  bool ok = true;
  echo = echo && !json_;
  for (std::string line; !quit_ && !Stopped() && std::getline(in, line);) {
    ++number;
    // Parsed here only to decide on the echo; Execute parses again and reports any error, so a bad
    // line is not echoed.
    code::Result<std::optional<Command>> p = ParseLine(line);
    if (echo && p.ok() && *p) sink_ << "> " << ShowAsWritten(line) << "\n";
    if (echo && p.ok() && !*p) {
      // Comments are part of a readable transcript; blank lines too.
      size_t first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line[first] == '#') sink_ << ShowAsWritten(line) << "\n";
      if (first == std::string::npos) sink_ << "\n";
    }
    if (!Execute(line, name + ":" + std::to_string(number))) ok = false;
    sink_.flush();
  }
  return ok;
}

void Shell::Interactive(const std::function<std::optional<std::string>()>& next_line) {
  bool tty = ::isatty(STDIN_FILENO) != 0 && !json_;
  if (!json_) {
    sink_ << "devnode: contracts:";
    for (const auto& n : node_.ContractNames()) sink_ << " " << n;
    sink_ << ". Type help for commands.\n";
  }
  while (!quit_ && !Stopped()) {
    if (tty) sink_ << "devnode> " << std::flush;
    std::optional<std::string> line = next_line();
    // Asked again because the stop may have come while next_line was waiting; the line just read
    // is then dropped.
    if (!line || Stopped()) break;
    Execute(*line);
    sink_.flush();
  }
}

void Shell::Interactive(std::istream& in) {
  Interactive([&in]() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    return line;
  });
}

}  // namespace tarvik::devnode
