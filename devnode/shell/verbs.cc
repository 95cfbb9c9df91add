// The shell's commands: one row each, with the options and flags it takes
// and the member that runs it, and the help that lists them.
#include <map>
#include <set>
#include <string>

#include "devnode/core/display.h"
#include "devnode/shell/shell.h"

namespace tarvik::devnode {
namespace {

// A raw string, so the escapes in the values line are printed as typed. The text ends at the first
// closing parenthesis followed by a double quote, so that pair must not occur inside it. Nothing
// ties it to the table in Verbs: a new or changed command has to be edited in both places.
const char* kHelp = R"(commands:
  call CONTRACT METHOD [NAME=VALUE]... [--as ACCOUNT] [--amount N] [--auth A,B] [--trace]
       [--check-determinism]      run a method; its writes count only when status < 400;
                                  --trace lists its system calls; --check-determinism
                                  runs it again in a fresh twin of its program and
                                  compares (fails when the state changes differ)
  as ACCOUNT                      the initiator of later calls
  expect [status=N] [message=TEXT] [body=TEXT] [event=NAME[:BODY]]... [log=TEXT]...
                                  check the last call's result: status, message and body
                                  equal TEXT; event= holds when the call emitted an event
                                  of that name (and body) at any position; log= when one
                                  of its log entries contains TEXT; all must hold
  trace TXID | trace last         the system calls of one of the last 256 calls, nested
                                  calls under the system call that made them
  report                          calls, failures, system calls, state read and written
                                  and time, per contract and method
  get CONTRACT KEY                one state entry
  range CONTRACT START LIMIT [--max N]
                                  entries with START <= key < LIMIT ("" = open end)
  prefix CONTRACT PREFIX [--max N]
                                  entries whose key starts with PREFIX
  put CONTRACT KEY VALUE | delete CONTRACT KEY
                                  change state directly
  dump [--force] [FILE]           all state as put lines (to the screen, or to a new FILE
                                  readable only by you; --force replaces an existing one)
  load FILE                       apply the put/delete lines of a dump, all of them or,
                                  when one fails, none
  balance ACCOUNT                 native balance
  snapshot                        save state, balances and ledger; answers an id
  revert ID                       back to snapshot ID (later snapshots are dropped)
  tx TXID | block BLOCKID         ledger records
  contracts                       the running contracts
  upgrade CONTRACT PATH [NAME=VALUE]... [--as ACCOUNT]
                                  run PATH in place of CONTRACT's program, state kept;
                                  when PATH exports Migrate, it is called first (with the
                                  NAME=VALUE arguments, as the current initiator) and the
                                  upgrade counts only when it answers status < 400
  help | quit
values: words, or "quoted" with \\ \" \n \r \t \0 \xNN escapes
dump and load read and write any path devnode can: run only scripts you trust
a contract project of your own: devnode new NAME [DIR], outside the shell)";

}  // namespace

// The table is built on the first call and shared afterwards. Each row holds the options that take
// a value, then the flags that take none, then the member to run: call accepts --as with an
// account but --trace alone. Two members serve two names each: Range, which looks at cmd.verb to
// tell them apart, and Quit, which does not need to.
const std::map<std::string, Shell::VerbRow, std::less<>>& Shell::Verbs() {
  static const std::map<std::string, VerbRow, std::less<>> kVerbs = {
      {"call", {{"as", "amount", "auth"}, {"trace", "check-determinism"}, &Shell::Call}},
      {"expect", {{}, {}, &Shell::Expect}},
      {"as", {{}, {}, &Shell::As}},
      {"get", {{}, {}, &Shell::Get}},
      {"range", {{"max"}, {}, &Shell::Range}},
      {"prefix", {{"max"}, {}, &Shell::Range}},
      {"put", {{}, {}, &Shell::Put}},
      {"delete", {{}, {}, &Shell::Delete}},
      {"dump", {{}, {"force"}, &Shell::Dump}},
      {"load", {{}, {}, &Shell::Load}},
      {"balance", {{}, {}, &Shell::Balance}},
      {"snapshot", {{}, {}, &Shell::Snapshot}},
      {"revert", {{}, {}, &Shell::Revert}},
      {"tx", {{}, {}, &Shell::Tx}},
      {"block", {{}, {}, &Shell::Block}},
      {"contracts", {{}, {}, &Shell::Contracts}},
      {"upgrade", {{"as"}, {}, &Shell::Upgrade}},
      {"trace", {{}, {}, &Shell::Trace}},
      {"report", {{}, {}, &Shell::Report}},
      {"help", {{}, {}, &Shell::Help}},
      {"quit", {{}, {}, &Shell::Quit}},
      {"exit", {{}, {}, &Shell::Quit}},
  };
  return kVerbs;
}

// Checks the options and flags against the command's row before running it, so a member can rely
// on finding only names its row lists. The number of words and any NAME=VALUE arguments are left
// for the member to check.
bool Shell::Run(const Command& cmd, const std::string& where) {
  auto row = Verbs().find(cmd.verb);
  // An unknown command takes no options: a stray option is named first.
  static const VerbRow kNone{{}, {}, nullptr};
  const VerbRow& verb = row == Verbs().end() ? kNone : row->second;
  // Builds the hint for the error messages from the row itself: "range takes --max VALUE", "dump
  // takes --force", or "get takes no options" when both sets are empty.
  std::string takes;
  for (const auto& o : verb.options) takes += (takes.empty() ? "--" : ", --") + o + " VALUE";
  for (const auto& f : verb.flags) takes += (takes.empty() ? "--" : ", --") + f;
  takes = takes.empty() ? cmd.verb + " takes no options" : cmd.verb + " takes " + takes;
  for (const auto& [name, value] : cmd.options) {
    if (verb.options.count(name) == 0) {
      return Fail(where, "unknown option --" + ShowLine(name) + " (" + takes + ")");
    }
  }
  for (const auto& name : cmd.flags) {
    if (verb.flags.count(name) == 0) {
      return Fail(where, "unknown option --" + name + " (" + takes + ")");
    }
  }
  // Only kNone has a null member, so this is where an unknown command without options ends up.
  if (verb.run == nullptr) return Fail(where, "unknown command \"" + cmd.verb + "\" (try help)");
  return (this->*verb.run)(cmd, where);
}

// For commands with a fixed number of words and no NAME=VALUE arguments. The contract counts as a
// word, so "put c k" has 2 where Put wants 3. The usage error is reported here; the caller only
// has to return false.
bool Shell::WantWords(const Command& cmd, const std::string& where, size_t n, const char* usage) {
  if (cmd.words.size() != n || !cmd.args.empty()) {
    Fail(where, std::string("usage: ") + usage);
    return false;
  }
  return true;
}

bool Shell::Help(const Command& /*cmd*/, const std::string& /*where*/) {
  out_ << kHelp << "\n";
  return true;
}

// Stops nothing itself: it sets the flag and returns as a command that succeeded, leaving the end
// of the session to the code that reads quit_.
bool Shell::Quit(const Command& /*cmd*/, const std::string& /*where*/) {
  quit_ = true;
  return true;
}

}  // namespace tarvik::devnode
