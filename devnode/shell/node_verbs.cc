// The shell's commands on the node: call (and the exports it shows after a
// bad method), as, balance, snapshot and revert, tx and block, contracts,
// trace and report. expect is in shell/expect.cc.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "code/utf8.h"
#include "devnode/core/display.h"
#include "devnode/core/export_list.h"
#include "devnode/shell/shell.h"

namespace tarvik::devnode {
namespace {

// Empty parts are dropped, so "a,,b," gives a and b, and an empty string gives an empty list.
// Blanks are kept: "a, b" gives "a" and " b".
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

// Runs the request on the node, then writes the outcome twice: as transcript lines to out_ and as
// JSON fields to fields_. A usage error leaves last_ as it was, a call that could not run clears
// it, and a call that ran replaces it, even when its determinism check fails.
bool Shell::Call(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 2) {
    return Fail(where, "usage: call CONTRACT METHOD [NAME=VALUE]... [--as A] [--amount N]");
  }
  InvokeRequest request;
  request.method = cmd.words[1];
  request.args = cmd.args;
  // --as holds for this call only. Without it the account set by the as command is used, which is
  // empty until as has run.
  request.initiator = cmd.options.count("as") ? cmd.options.at("as") : initiator_;
  if (cmd.options.count("amount")) request.transfer_amount = cmd.options.at("amount");
  if (cmd.options.count("auth")) request.auth_require = Split(cmd.options.at("auth"), ',');
  CallOutcome out =
      node_.Call(cmd.words[0], request,
                 cmd.flags.count("check-determinism") > 0 ? DevNode::Check::kAlways
                                                          : DevNode::Check::kAsStarted);
  bool trace = cmd.flags.count("trace") > 0;
  // Stored before the failure test, so the JSON of a failed call carries its trace too. The
  // transcript shows the trace only with --trace.
  if (out.trace) fields_["trace"] = TraceJson(*out.trace);
  if (out.err.failed()) {
    last_.reset();
    Fail(where, ShowLine(out.err.text()) + (out.trace ? "; see trace last" : ""));
    if (trace && out.trace) out_ << FormatTrace(*out.trace, "  ");
    return false;
  }
  // A status such as 500 is not a failure of the command: only err, tested above, or the
  // determinism check below makes it answer false.
  out_ << "  " << out.txid << "  status " << out.status << "  (" << out.syscalls << " syscalls, "
       << (out.elapsed.count() / 1000.0) << " ms)\n";
  // Continuation lines of a multi-line text stay under its label.
  const char* more = "    ";
  if (!out.message.empty()) out_ << "  message: " << ShowText(out.message, more) << "\n";
  if (!out.body.empty()) out_ << "  body: " << ShowText(out.body, more) << "\n";
  for (const auto& e : out.events) {
    out_ << "  event " << ShowLine(e.name) << ": " << ShowText(e.body, more) << "\n";
  }
  for (const auto& l : out.logs) out_ << "  log: " << ShowText(l, more) << "\n";
  for (const auto& t : out.transfers) {
    out_ << "  transfer: " << ShowLine(t.amount) << " from " << ShowLine(t.from) << " to "
         << ShowLine(t.to) << "\n";
  }
  if (!out.after_output.empty()) out_ << "  warning: " << ShowLine(out.after_output) << "\n";
  if (trace && out.trace) out_ << FormatTrace(*out.trace, "  ");
  bool consistent = true;
  // The verdict is held until the end instead of being returned at once, so the fields and last_
  // are filled in even when the check fails.
  if (out.determinism) consistent = ShowDeterminism(*out.determinism, where);
  // The runner's own answer to a method the contract lacks: which ones it
  // has is the next thing an author wants to know.
  if (out.message == "bad method " + request.method) ShowExports(cmd.words[0]);
  fields_["txid"] = out.txid;
  if (!out.after_output.empty()) {
    fields_["after_output"] =
        IsText(out.after_output) ? out.after_output : code::RepairUTF8(out.after_output);
  }
  fields_["status"] = out.status;
  PutBytes(fields_, "message", out.message);
  PutBytes(fields_, "body", out.body);
  fields_["syscalls"] = out.syscalls;
  fields_["elapsed_ms"] = out.elapsed.count() / 1000.0;
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : out.events) {
    nlohmann::json event = nlohmann::json::object();
    PutBytes(event, "name", e.name);
    PutBytes(event, "body", e.body);
    events.push_back(std::move(event));
  }
  fields_["events"] = std::move(events);
  nlohmann::json logs = nlohmann::json::array();
  // Log entries are bare strings with no field name to mark base64, so invalid UTF-8 is repaired
  // here, which changes those bytes.
  for (const auto& l : out.logs) logs.push_back(IsText(l) ? l : code::RepairUTF8(l));
  fields_["logs"] = std::move(logs);
  nlohmann::json transfers = nlohmann::json::array();
  for (const auto& t : out.transfers) {
    transfers.push_back({{"from", t.from}, {"to", t.to}, {"amount", t.amount}});
  }
  fields_["transfers"] = std::move(transfers);
  // This has to stay last: out is moved from here, and the lines above still read it.
  last_ = std::move(out);
  return consistent;
}

// Adds one to checked_ and, unless the level is kSame, one to a second counter, which lets
// CheckSummary work out the rest. A warning still answers true; kUnchecked and kDiffers go through
// Fail and answer false, and Call then answers false as well.
bool Shell::ShowDeterminism(const Determinism& d, const std::string& where) {
  ++checked_;
  fields_["determinism"] = {
      {"ok", d.ok()},
      {"level", LevelName(d.level)},
      {"difference", IsText(d.difference) ? d.difference : code::RepairUTF8(d.difference)}};
  switch (d.level) {
    case Determinism::Level::kSame:
      out_ << "  determinism: same in a twin of the program\n";
      return true;
    case Determinism::Level::kWarning:
      ++check_warnings_;
      out_ << "  determinism: warning: " << d.difference;
      return true;
    case Determinism::Level::kUnchecked:
      ++check_unchecked_;
      Fail(where, "determinism: the call could not be checked");
      out_ << "  determinism: unchecked: " << d.difference;
      return false;
    case Determinism::Level::kDiffers:
      break;
  }
  ++check_differs_;
  Fail(where, "determinism: the call differs in a twin of its program");
  out_ << "  determinism: differs: " << d.difference;
  return false;
}

// The "same" count is what the other three leave over: 5 checked with 1 warning and 1 differing
// reads "5 call(s) checked for determinism: 3 same, 1 warning(s), 1 differ". Unchecked calls are
// named only when there are some.
std::string Shell::CheckSummary() const {
  if (checked_ == 0) return "";
  return std::to_string(checked_) + " call(s) checked for determinism: " +
         std::to_string(checked_ - check_warnings_ - check_differs_ - check_unchecked_) +
         " same, " + std::to_string(check_warnings_) + " warning(s), " +
         std::to_string(check_differs_) + " differ" +
         (check_unchecked_ > 0 ? ", " + std::to_string(check_unchecked_) + " not checked" : "");
}

// exports_ is keyed by program path, so contracts that share a program file share an entry. The
// entry serves as long as the file's modification time equals the stored one.
void Shell::ShowExports(const std::string& contract) {
  std::string path = node_.ProgramPath(contract);
  std::error_code error;
  // The error_code overload does not throw on a missing file. It returns the minimum file time,
  // which can still be compared and stored.
  std::filesystem::file_time_type changed = std::filesystem::last_write_time(path, error);
  auto known = exports_.find(path);
  // A program rebuilt while devnode runs is asked again.
  if (known == exports_.end() || known->second.changed != changed) {
    code::Result<std::vector<std::string>> listed = node_.ListExports(contract, kExportListTimeout);
    // The entry is stored whether or not the listing worked, so after a failure the reason comes
    // from the cache until the file's time changes.
    KnownExports entry{changed, {}, {}};
    if (listed.ok()) {
      entry.names = std::move(listed).value();
    } else {
      entry.why_unknown = listed.err().text();
    }
    known = exports_.insert_or_assign(path, std::move(entry)).first;
  }
  const KnownExports& exports = known->second;
  if (exports.names.empty()) {
    out_ << "  the contract's exports are unknown: " << ShowLine(exports.why_unknown) << "\n";
    return;
  }
  std::string shown;
  nlohmann::json names = nlohmann::json::array();
  for (const auto& name : exports.names) {
    shown += (shown.empty() ? "" : ", ") + ShowLine(name);
    names.push_back(IsText(name) ? name : code::RepairUTF8(name));
  }
  out_ << "  the contract exports: " << shown << "\n";
  fields_["exports"] = std::move(names);
}

// The account is stored without asking the node about it, and serves later calls that have no
// --as.
bool Shell::As(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 1, "as ACCOUNT")) return false;
  initiator_ = cmd.words[0];
  return true;
}

bool Shell::Balance(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 1, "balance ACCOUNT")) return false;
  std::string balance = node_.Balance(cmd.words[0]).String();
  out_ << "  " << ShowLine(cmd.words[0]) << ": " << balance << "\n";
  fields_["balance"] = balance;
  return true;
}

bool Shell::Snapshot(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 0, "snapshot")) return false;
  code::Result<int64_t> id = node_.Snapshot();
  if (!id.ok()) return Fail(where, FailureText(id.err()));
  out_ << "  snapshot " << *id << "\n";
  return true;
}

bool Shell::Revert(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 1, "revert ID")) return false;
  int64_t id = 0;
  size_t used = 0;
  // used stays 0 when stoll throws, both for a word without digits and for a number out of range,
  // so the empty catch loses nothing.
  try {
    id = std::stoll(cmd.words[0], &used);
  } catch (const std::exception&) {
  }
  // The whole word must be consumed: "12x" stops at used = 2 with size 3 and is refused. The test
  // for 0 is separate because an empty word, typed as "", has size 0 too.
  if (used == 0 || used != cmd.words[0].size()) {
    return Fail(where, "revert wants a snapshot id, got " + Quote(cmd.words[0]));
  }
  code::Result<bool> reverted = node_.Revert(id);
  if (!reverted.ok()) return Fail(where, FailureText(reverted.err()));
  if (!*reverted) return Fail(where, "no snapshot " + cmd.words[0]);
  out_ << "  reverted to snapshot " << id << "\n";
  return true;
}

bool Shell::Tx(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 1, "tx TXID")) return false;
  // Two layers: the Result fails when the lookup itself failed, while an empty optional inside it
  // means the id is unknown. Block reads its answer the same way.
  code::Result<std::optional<sdk::Transaction>> found = node_.Tx(cmd.words[0]);
  if (!found.ok()) return Fail(where, FailureText(found.err()));
  const std::optional<sdk::Transaction>& tx = *found;
  if (!tx) return Fail(where, "no transaction " + cmd.words[0]);
  out_ << "  " << tx->txid() << " in " << tx->blockid() << ", initiator " << Quote(tx->initiator())
       << ": " << tx->desc() << "\n";
  return true;
}

bool Shell::Block(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 1, "block BLOCKID")) return false;
  code::Result<std::optional<sdk::Block>> found = node_.BlockById(cmd.words[0]);
  if (!found.ok()) return Fail(where, FailureText(found.err()));
  const std::optional<sdk::Block>& b = *found;
  if (!b) return Fail(where, "no block " + cmd.words[0]);
  out_ << "  " << b->blockid() << " height " << b->height() << ", previous "
       << (b->pre_hash().empty() ? "(none)" : b->pre_hash()) << ", next "
       << (b->next_hash().empty() ? "(none)" : b->next_hash()) << ", " << b->tx_count()
       << " transaction(s):";
  for (const auto& t : b->txids()) out_ << " " << t;
  out_ << "\n";
  return true;
}

// Unlike its neighbours this does not call WantWords, so extra words are ignored. Health text is
// added without making the command fail.
bool Shell::Contracts(const Command& /*cmd*/, const std::string& /*where*/) {
  for (const auto& name : node_.ContractNames()) out_ << "  " << name << "\n";
  std::string health = node_.Health();
  if (!health.empty()) out_ << "  " << health;
  return true;
}

bool Shell::Trace(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 1 || !cmd.args.empty()) {
    return Fail(where, "usage: trace TXID, or trace last");
  }
  // The word "last" goes to Find just like a transaction id. The shared pointer keeps the trace
  // alive while it is formatted.
  std::shared_ptr<const CallTrace> trace = node_.traces().Find(cmd.words[0]);
  if (!trace) {
    return Fail(where, "no trace of " + Quote(cmd.words[0]) + ": devnode keeps the last " +
                           std::to_string(TraceBook::kKeep) +
                           " calls (trace last shows the most recent)");
  }
  out_ << FormatTrace(*trace, "  ");
  fields_["trace"] = TraceJson(*trace);
  return true;
}

bool Shell::Report(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 0, "report")) return false;
  auto costs = node_.traces().Costs();
  out_ << FormatReport(costs);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [name, c] : costs) {
    // The median needs sorted times, and costs is read through const references, so a copy is
    // sorted.
    std::vector<std::chrono::microseconds> times = c.times;
    std::sort(times.begin(), times.end());
    // ms_p50 takes the lower middle time: for 1000, 2000, 3000 and 9000 microseconds the index is
    // (4 - 1) / 2 = 1, giving 2.0, and ms_max is 9.0. A row needs at least one time and one call.
    // The cast keeps the fraction of the mean: 7 syscalls in 2 calls is 3.5.
    rows.push_back({{"contract", code::RepairUTF8(name.first)},
                    {"method", code::RepairUTF8(name.second)},
                    {"calls", c.calls},
                    {"failures", c.failures},
                    {"syscalls_min", c.syscalls_min},
                    {"syscalls_mean", static_cast<double>(c.syscalls_total) / c.calls},
                    {"syscalls_max", c.syscalls_max},
                    {"entries_read", c.entries_read},
                    {"entries_written", c.entries_written},
                    {"bytes_read", c.bytes_read},
                    {"bytes_written", c.bytes_written},
                    {"ms_p50", times[(times.size() - 1) / 2].count() / 1000.0},
                    {"ms_max", times.back().count() / 1000.0}});
  }
  fields_["report"] = std::move(rows);
  return true;
}

}  // namespace tarvik::devnode
