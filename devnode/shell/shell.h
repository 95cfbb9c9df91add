// Shell: runs devnode commands (script lines or typed lines) against a
// DevNode and writes a readable transcript, or with `json` one JSON object
// per command.
//
//   Shell shell(node, std::cout);
//   shell.Execute("call points initialize initSupply=100 --as alice");
//   bool all_good = shell.failures() == 0;
//
// A failure is a line that does not parse, a call that could not run, or an
// expect that does not hold; each is reported on the transcript and counted.
// Everything a contract sent is shown through devnode/core/display.h, so no byte
// of it reaches the terminal raw.
//
// JSON output: each command that is not blank or a comment writes one line
// holding an object with "command" (the line), "status" ("ok" or "error"),
// "error" (what went wrong), "output" (the transcript lines it would have
// printed) and, for a call, the call's own fields (see Shell::Call). A call
// whose output was committed before its program failed to answer it (see
// CallOutcome::after_output) ran: it is "ok", with a warning line and the
// field "after_output" saying what became of the program. A call answered
// "bad method X" by the runner also has "exports", the names the program
// exports (shown as a line after the call, see ShowExports). upgrade has
// "upgraded" and "migrate_ran" (true/false), the process ids "old_pid" and
// "new_pid", and, when Migrate ran, its call's "txid", "status", "message"
// and "body"; expect then checks Migrate's result.
//
// Not thread-safe, except SetStopCheck's function, which may be flipped
// from a signal handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devnode/node/dev_node.h"
#include "devnode/shell/script.h"

namespace tarvik::devnode {

class Shell {
 public:
  Shell(DevNode& node, std::ostream& out, bool json = false);

  // Execute: runs one line; false when it failed. `where` names the line in
  // messages (e.g. "demo.devnode:12").
  bool Execute(const std::string& line, const std::string& where = "");
  // RunScript: runs every line of `in`; false if any failed. Stops at "quit"
  // and when the stop check answers true.
  bool RunScript(std::istream& in, const std::string& name, bool echo);
  // Interactive: reads lines with a prompt until the end of input, "quit",
  // or the stop check. `next_line` answers nothing at the end of input.
  void Interactive(const std::function<std::optional<std::string>()>& next_line);
  void Interactive(std::istream& in);
  // SetStopCheck: asked before each line; true ends RunScript and
  // Interactive after the command in progress.
  void SetStopCheck(std::function<bool()> stopped) { stopped_ = std::move(stopped); }

  int failures() const { return failures_; }
  // CheckSummary: how many calls were checked for determinism and how they
  // came out, for the end of a run; "" when none was.
  std::string CheckSummary() const;
  bool quit() const { return quit_; }

 private:
  // VerbRow: one command of the table (shell/verbs.cc): the options it takes
  // a value for (--name VALUE), its flags (--name), and the member that runs
  // it. Each command's member answers false when it failed.
  struct VerbRow {
    std::set<std::string> options;
    std::set<std::string> flags;
    bool (Shell::*run)(const Command& cmd, const std::string& where);
  };
  static const std::map<std::string, VerbRow, std::less<>>& Verbs();

  // Run: checks the options of `cmd` against its row, then runs it.
  bool Run(const Command& cmd, const std::string& where);
  bool Fail(const std::string& where, const std::string& what);
  bool Stopped() const { return stopped_ && stopped_(); }
  // WantWords: true when `cmd` has `n` words and no NAME=VALUE; otherwise
  // fails with the usage.
  bool WantWords(const Command& cmd, const std::string& where, size_t n, const char* usage);
  // PutBytes: `bytes` as the field `name` when they are text, otherwise
  // base64 in the field `name`_base64, so the field name says which.
  static void PutBytes(nlohmann::json& object, const std::string& name, const std::string& bytes);

  // The commands on the node (shell/node_verbs.cc; expect in shell/expect.cc).
  bool Call(const Command& cmd, const std::string& where);
  // ShowDeterminism: the check of the call just shown; false (a failure)
  // when it differs.
  bool ShowDeterminism(const Determinism& d, const std::string& where);
  bool Expect(const Command& cmd, const std::string& where);
  bool As(const Command& cmd, const std::string& where);
  bool Balance(const Command& cmd, const std::string& where);
  bool Snapshot(const Command& cmd, const std::string& where);
  bool Revert(const Command& cmd, const std::string& where);
  bool Tx(const Command& cmd, const std::string& where);
  bool Block(const Command& cmd, const std::string& where);
  bool Contracts(const Command& cmd, const std::string& where);
  bool Trace(const Command& cmd, const std::string& where);
  bool Report(const Command& cmd, const std::string& where);
  // upgrade (shell/upgrade.cc).
  bool Upgrade(const Command& cmd, const std::string& where);
  // ShowExports: the line naming what `contract`'s program exports (or why
  // that is unknown), asked of the program once per version of its file.
  void ShowExports(const std::string& contract);
  // The commands on contract state (shell/state_verbs.cc).
  bool Get(const Command& cmd, const std::string& where);
  bool Range(const Command& cmd, const std::string& where);  // range and prefix
  bool Put(const Command& cmd, const std::string& where);
  bool Delete(const Command& cmd, const std::string& where);
  bool Dump(const Command& cmd, const std::string& where);
  bool Load(const Command& cmd, const std::string& where);
  // help, quit and exit (shell/verbs.cc).
  bool Help(const Command& cmd, const std::string& where);
  bool Quit(const Command& cmd, const std::string& where);

  DevNode& node_;
  std::ostream& sink_;      // where each command's result goes
  bool json_;               // one JSON object per command
  std::ostringstream out_;  // the transcript of the command in progress
  std::string error_;       // its failure, for JSON
  nlohmann::json fields_;   // its result's own JSON fields (a call's)
  std::string initiator_;
  std::optional<CallOutcome> last_;
  // What each program file exports, as of the file's last change.
  struct KnownExports {
    std::filesystem::file_time_type changed;
    std::vector<std::string> names;
    std::string why_unknown;  // when names is empty
  };
  static constexpr std::chrono::milliseconds kExportListTimeout{3000};
  std::map<std::string, KnownExports> exports_;
  std::function<bool()> stopped_;
  int failures_ = 0;
  int checked_ = 0, check_warnings_ = 0, check_differs_ = 0, check_unchecked_ = 0;
  bool quit_ = false;
};

}  // namespace tarvik::devnode
