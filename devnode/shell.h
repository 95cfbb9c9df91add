// Shell: runs devnode commands (script lines or typed lines) against a
// DevNode and writes a readable transcript.
//
//   Shell shell(node, std::cout);
//   shell.Execute("call points initialize initSupply=100 --as alice");
//   bool all_good = shell.failures() == 0;
//
// A failure is a line that does not parse, a call that could not run, or an
// expect that does not hold; each is reported on the transcript and counted.
// Not thread-safe.
#pragma once

#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "devnode/dev_node.h"
#include "devnode/script.h"

namespace tarvik::devnode {

class Shell {
 public:
  Shell(DevNode& node, std::ostream& out);

  // Execute: runs one line; false when it failed. `where` names the line in
  // messages (e.g. "demo.devnode:12").
  bool Execute(const std::string& line, const std::string& where = "");
  // RunScript: runs every line of `in`; false if any failed. Stops at "quit".
  bool RunScript(std::istream& in, const std::string& name, bool echo);
  // Interactive: reads lines from `in` with a prompt until end or "quit".
  void Interactive(std::istream& in);

  int failures() const { return failures_; }
  bool quit() const { return quit_; }

 private:
  bool Fail(const std::string& where, const std::string& what);
  bool Run(const std::string& line, const std::string& where);
  bool Call(const Command& cmd, const std::string& where);
  bool Expect(const Command& cmd, const std::string& where);
  bool Range(const Command& cmd, const std::string& where);
  bool Dump(const Command& cmd, const std::string& where);
  bool Load(const Command& cmd, const std::string& where);
  void Help();

  DevNode& node_;
  std::ostream& out_;
  std::string initiator_;
  std::optional<CallOutcome> last_;
  int failures_ = 0;
  bool quit_ = false;
};

}  // namespace tarvik::devnode
