#include "devnode/shell/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "code/base64.h"
#include "code/utf8.h"
#include "devnode/core/display.h"
#include "tarvik/iterator.h"

namespace tarvik::devnode {
namespace {

const char* kHelp = R"(commands:
  call CONTRACT METHOD [NAME=VALUE]... [--as ACCOUNT] [--amount N] [--auth A,B] [--trace]
                                  run a method; its writes count only when status < 400;
                                  --trace lists its system calls
  as ACCOUNT                      the initiator of later calls
  expect [status=N] [message=TEXT] [body=TEXT]
                                  check the last call's result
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
  help | quit
values: words, or "quoted" with \\ \" \n \r \t \0 \xNN escapes
dump and load read and write any path devnode can: run only scripts you trust
a contract project of your own: devnode new NAME [DIR], outside the shell)";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// WriteDumpFile: writes `text` to a new file at `path`, readable by its
// owner only, or over an existing one when `force`; never through a
// symbolic link. Answers what went wrong, or "".
std::string WriteDumpFile(const std::string& path, const std::string& text, bool force) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  std::string shown = ShowLine(path);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) return shown + " exists; to replace it: dump --force " + Quote(path);
    if (e == ELOOP) return shown + " is a symbolic link; dump does not follow links";
    return "cannot write " + shown + ": " + std::strerror(e);
  }
  if (force && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return "cannot make " + shown + " private to its owner: " + std::strerror(e);
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return "cannot write " + shown + ": " + std::strerror(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return "cannot write " + shown + ": " + std::strerror(errno);
  return "";
}

// PutBytes: `bytes` as the field `name` when they are text, otherwise
// base64 in the field `name`_base64, so the field name says which.
void PutBytes(nlohmann::json& object, const std::string& name, const std::string& bytes) {
  if (IsText(bytes)) {
    object[name] = bytes;
  } else {
    object[name + "_base64"] = code::EncodeBase64(bytes);
  }
}

// CheckOptions: what is wrong with the options and flags of `cmd`, or ""
// when its verb takes them all.
std::string CheckOptions(const Command& cmd) {
  static const std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>>
      kTakes = {
          {"call", {{"as", "amount", "auth"}, {"trace"}}},
          {"range", {{"max"}, {}}},
          {"prefix", {{"max"}, {}}},
          {"dump", {{}, {"force"}}},
      };
  auto it = kTakes.find(cmd.verb);
  std::set<std::string> options, flags;
  if (it != kTakes.end()) std::tie(options, flags) = it->second;
  std::string takes;
  for (const auto& o : options) takes += (takes.empty() ? "--" : ", --") + o + " VALUE";
  for (const auto& f : flags) takes += (takes.empty() ? "--" : ", --") + f;
  takes = takes.empty() ? cmd.verb + " takes no options" : cmd.verb + " takes " + takes;
  for (const auto& [name, value] : cmd.options) {
    if (options.count(name) == 0) {
      return "unknown option --" + ShowLine(name) + " (" + takes + ")";
    }
  }
  for (const auto& name : cmd.flags) {
    if (flags.count(name) == 0) return "unknown option --" + name + " (" + takes + ")";
  }
  return "";
}

}  // namespace

Shell::Shell(DevNode& node, std::ostream& out, bool json) : node_(node), sink_(out), json_(json) {}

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
  for (auto& [name, value] : fields_.items()) result[name] = value;
  nlohmann::json output = nlohmann::json::array();
  std::istringstream lines(out_.str());
  for (std::string l; std::getline(lines, l);) output.push_back(l);
  result["output"] = std::move(output);
  // Every text put in is valid UTF-8; replace is a second guard.
  sink_ << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return ok;
}

bool Shell::Run(const Command& cmd, const std::string& where) {
  const std::string& v = cmd.verb;
  auto want_words = [&](size_t n, const char* usage) {
    if (cmd.words.size() != n || !cmd.args.empty()) {
      Fail(where, std::string("usage: ") + usage);
      return false;
    }
    return true;
  };
  if (std::string wrong = CheckOptions(cmd); !wrong.empty()) return Fail(where, wrong);
  if (v == "call") return Call(cmd, where);
  if (v == "expect") return Expect(cmd, where);
  if (v == "as") {
    if (!want_words(1, "as ACCOUNT")) return false;
    initiator_ = cmd.words[0];
    return true;
  }
  if (v == "get") {
    if (!want_words(2, "get CONTRACT KEY")) return false;
    code::Result<std::optional<std::string>> got = node_.state().Get(cmd.words[0], cmd.words[1]);
    if (!got.ok()) return Fail(where, FailureText(got.err()));
    const std::optional<std::string>& value = *got;
    out_ << "  " << Quote(cmd.words[1]) << " = " << (value ? Quote(*value) : "(absent)") << "\n";
    PutBytes(fields_, "key", cmd.words[1]);
    if (value) PutBytes(fields_, "value", *value);
    return true;
  }
  if (v == "range" || v == "prefix") return Range(cmd, where);
  if (v == "put") {
    if (!want_words(3, "put CONTRACT KEY VALUE")) return false;
    code::Err e = node_.state().Apply(cmd.words[0], {{cmd.words[1], cmd.words[2]}});
    return e.ok() || Fail(where, FailureText(e));
  }
  if (v == "delete") {
    if (!want_words(2, "delete CONTRACT KEY")) return false;
    code::Err e = node_.state().Apply(cmd.words[0], {{cmd.words[1], std::nullopt}});
    return e.ok() || Fail(where, FailureText(e));
  }
  if (v == "dump") return Dump(cmd, where);
  if (v == "load") return Load(cmd, where);
  if (v == "balance") {
    if (!want_words(1, "balance ACCOUNT")) return false;
    std::string balance = node_.Balance(cmd.words[0]).String();
    out_ << "  " << ShowLine(cmd.words[0]) << ": " << balance << "\n";
    fields_["balance"] = balance;
    return true;
  }
  if (v == "snapshot") {
    if (!want_words(0, "snapshot")) return false;
    code::Result<int64_t> id = node_.Snapshot();
    if (!id.ok()) return Fail(where, FailureText(id.err()));
    out_ << "  snapshot " << *id << "\n";
    return true;
  }
  if (v == "revert") {
    if (!want_words(1, "revert ID")) return false;
    int64_t id = 0;
    size_t used = 0;
    try {
      id = std::stoll(cmd.words[0], &used);
    } catch (const std::exception&) {
    }
    if (used == 0 || used != cmd.words[0].size()) {
      return Fail(where, "revert wants a snapshot id, got " + Quote(cmd.words[0]));
    }
    code::Result<bool> reverted = node_.Revert(id);
    if (!reverted.ok()) return Fail(where, FailureText(reverted.err()));
    if (!*reverted) return Fail(where, "no snapshot " + cmd.words[0]);
    out_ << "  reverted to snapshot " << id << "\n";
    return true;
  }
  if (v == "tx") {
    if (!want_words(1, "tx TXID")) return false;
    code::Result<std::optional<sdk::Transaction>> found = node_.Tx(cmd.words[0]);
    if (!found.ok()) return Fail(where, FailureText(found.err()));
    const std::optional<sdk::Transaction>& tx = *found;
    if (!tx) return Fail(where, "no transaction " + cmd.words[0]);
    out_ << "  " << tx->txid() << " in " << tx->blockid() << ", initiator "
         << Quote(tx->initiator()) << ": " << tx->desc() << "\n";
    return true;
  }
  if (v == "block") {
    if (!want_words(1, "block BLOCKID")) return false;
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
  if (v == "contracts") {
    for (const auto& name : node_.ContractNames()) out_ << "  " << name << "\n";
    std::string health = node_.Health();
    if (!health.empty()) out_ << "  " << health;
    return true;
  }
  if (v == "trace") return Trace(cmd, where);
  if (v == "report") {
    if (!want_words(0, "report")) return false;
    auto costs = node_.traces().Costs();
    out_ << FormatReport(costs);
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& [name, c] : costs) {
      std::vector<std::chrono::microseconds> times = c.times;
      std::sort(times.begin(), times.end());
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
  if (v == "help") {
    Help();
    return true;
  }
  if (v == "quit" || v == "exit") {
    quit_ = true;
    return true;
  }
  return Fail(where, "unknown command \"" + v + "\" (try help)");
}

bool Shell::Call(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 2) {
    return Fail(where, "usage: call CONTRACT METHOD [NAME=VALUE]... [--as A] [--amount N]");
  }
  InvokeRequest request;
  request.method = cmd.words[1];
  request.args = cmd.args;
  request.initiator = cmd.options.count("as") ? cmd.options.at("as") : initiator_;
  if (cmd.options.count("amount")) request.transfer_amount = cmd.options.at("amount");
  if (cmd.options.count("auth")) request.auth_require = Split(cmd.options.at("auth"), ',');
  CallOutcome out = node_.Call(cmd.words[0], request);
  bool trace = cmd.flags.count("trace") > 0;
  if (out.trace) fields_["trace"] = TraceJson(*out.trace);
  if (out.err.failed()) {
    last_.reset();
    Fail(where, ShowLine(out.err.text()) + (out.trace ? "; see trace last" : ""));
    if (trace && out.trace) out_ << FormatTrace(*out.trace, "  ");
    return false;
  }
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
  for (const auto& l : out.logs) logs.push_back(IsText(l) ? l : code::RepairUTF8(l));
  fields_["logs"] = std::move(logs);
  nlohmann::json transfers = nlohmann::json::array();
  for (const auto& t : out.transfers) {
    transfers.push_back({{"from", t.from}, {"to", t.to}, {"amount", t.amount}});
  }
  fields_["transfers"] = std::move(transfers);
  last_ = std::move(out);
  return true;
}

bool Shell::Expect(const Command& cmd, const std::string& where) {
  if (!last_) return Fail(where, "expect needs a call before it that ran");
  if (cmd.args.empty() || !cmd.words.empty()) {
    return Fail(where, "usage: expect [status=N] [message=TEXT] [body=TEXT]");
  }
  for (const auto& [name, want] : cmd.args) {
    std::string got;
    if (name == "status") {
      got = std::to_string(last_->status);
    } else if (name == "message") {
      got = last_->message;
    } else if (name == "body") {
      got = last_->body;
    } else {
      return Fail(where, "expect checks status, message or body, not \"" + name + "\"");
    }
    if (got != want) {
      return Fail(where, "expected " + name + " " + Quote(want) + ", got " + Quote(got));
    }
  }
  return true;
}

bool Shell::Range(const Command& cmd, const std::string& where) {
  bool prefix = cmd.verb == "prefix";
  if (cmd.words.size() != (prefix ? 2u : 3u) || !cmd.args.empty()) {
    return Fail(where, prefix ? "usage: prefix CONTRACT PREFIX [--max N]"
                              : "usage: range CONTRACT START LIMIT [--max N]");
  }
  size_t max = 50;
  if (cmd.options.count("max")) {
    // stoul would take "-1" and wrap it to the largest size.
    const std::string& text = cmd.options.at("max");
    bool digits = !text.empty() && text.size() <= 9 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    max = digits ? std::stoul(text) : 0;
    if (max == 0) {
      return Fail(where, "--max wants a whole number from 1 to 999999999, got " + Quote(text));
    }
  }
  std::string start = cmd.words[1];
  std::string limit = prefix ? code::PrefixEnd(start) : cmd.words[2];
  code::Result<std::vector<Item>> read = node_.state().Range(cmd.words[0], start, limit, max + 1);
  if (!read.ok()) return Fail(where, FailureText(read.err()));
  const std::vector<Item>& items = *read;
  nlohmann::json entries = nlohmann::json::array();
  for (size_t i = 0; i < items.size() && i < max; ++i) {
    out_ << "  " << Quote(items[i].first) << " = " << Quote(items[i].second) << "\n";
    nlohmann::json entry = nlohmann::json::object();
    PutBytes(entry, "key", items[i].first);
    PutBytes(entry, "value", items[i].second);
    entries.push_back(std::move(entry));
  }
  fields_["entries"] = std::move(entries);
  fields_["more"] = items.size() > max;
  if (items.size() > max) {
    out_ << "  ... more: range " << Quote(cmd.words[0]) << " " << Quote(items[max].first) << " "
         << Quote(limit) << " --max " << max << "\n";
  } else if (items.empty()) {
    out_ << "  (no entries)\n";
  }
  return true;
}

bool Shell::Dump(const Command& cmd, const std::string& where) {
  if (cmd.words.size() > 1 || !cmd.args.empty()) return Fail(where, "usage: dump [--force] [FILE]");
  bool force = cmd.flags.count("force") > 0;
  if (force && cmd.words.empty()) return Fail(where, "--force needs a FILE: dump --force FILE");
  std::ostringstream text;
  std::ostream* to = cmd.words.empty() ? &out_ : &text;
  size_t n = 0;
  code::Result<std::vector<std::string>> contracts = node_.state().Contracts();
  if (!contracts.ok()) return Fail(where, FailureText(contracts.err()));
  for (const std::string& contract : *contracts) {
    std::string start;
    for (;;) {
      code::Result<std::vector<Item>> read = node_.state().Range(contract, start, "", 1000);
      if (!read.ok()) return Fail(where, FailureText(read.err()));
      const std::vector<Item>& page = *read;
      for (const auto& [k, val] : page) {
        *to << "put " << Quote(contract) << " " << Quote(k) << " " << Quote(val) << "\n";
        ++n;
      }
      if (page.size() < 1000) break;
      start = page.back().first + std::string(1, '\0');
    }
  }
  if (cmd.words.empty()) return true;
  if (std::string error = WriteDumpFile(cmd.words[0], text.str(), force); !error.empty()) {
    return Fail(where, error);
  }
  out_ << "  " << n << " entries written to " << ShowLine(cmd.words[0]) << "\n";
  return true;
}

bool Shell::Load(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 1 || !cmd.args.empty()) return Fail(where, "usage: load FILE");
  std::ifstream file(cmd.words[0], std::ios::binary);
  if (!file) return Fail(where, "cannot read " + cmd.words[0]);
  // Every line is read before anything is applied, and all of it is
  // applied in one commit: a load that fails leaves the state as it was.
  Batch writes;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    std::string at = cmd.words[0] + ":" + std::to_string(number);
    code::Result<std::optional<Command>> p = ParseLine(line);
    if (!p.ok()) return Fail(at, p.err().text() + "; nothing loaded");
    if (!*p) continue;
    const Command& c = **p;
    if (c.verb == "put" && c.words.size() == 3) {
      writes.state[c.words[0]][c.words[1]] = c.words[2];
    } else if (c.verb == "delete" && c.words.size() == 2) {
      writes.state[c.words[0]][c.words[1]] = std::nullopt;
    } else {
      return Fail(at, "a dump holds only put and delete lines; nothing loaded");
    }
  }
  size_t n = 0;
  for (const auto& [contract, w] : writes.state) n += w.size();
  if (code::Err e = node_.state().Commit(writes); e.failed()) {
    return Fail(where, FailureText(e) + "; nothing loaded");
  }
  out_ << "  " << n << " entries loaded from " << cmd.words[0] << "\n";
  return true;
}

bool Shell::Trace(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 1 || !cmd.args.empty()) {
    return Fail(where, "usage: trace TXID, or trace last");
  }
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

void Shell::Help() { out_ << kHelp << "\n"; }

bool Shell::RunScript(std::istream& in, const std::string& name, bool echo) {
  int number = 0;
  bool ok = true;
  echo = echo && !json_;
  for (std::string line; !quit_ && !Stopped() && std::getline(in, line);) {
    ++number;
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
