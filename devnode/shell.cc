/*
 * Turns lines of text into operations on a DevNode and prints the results as a transcript.
 * RunScript and Interactive hand each line to Execute, which calls Run inside a catch; Run parses
 * it and either handles the verb itself or passes it to a handler such as Call, Range or Load.
 * Between lines the Shell keeps the initiator for later calls, the last call's outcome for expect
 * to check, the failure count and the quit flag.
 */
#include "devnode/shell.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "code/iterator.h"

namespace tarvik::devnode {
namespace {

const char* kHelp = R"(commands:
  call CONTRACT METHOD [NAME=VALUE]... [--as ACCOUNT] [--amount N] [--auth A,B]
                                  run a method; its writes count only when status < 400
  as ACCOUNT                      the initiator of later calls
  expect [status=N] [message=TEXT] [body=TEXT]
                                  check the last call's result
  get CONTRACT KEY                one state entry
  range CONTRACT START LIMIT [--max N]
                                  entries with START <= key < LIMIT ("" = open end)
  prefix CONTRACT PREFIX [--max N]
                                  entries whose key starts with PREFIX
  put CONTRACT KEY VALUE | delete CONTRACT KEY
                                  change state directly
  dump [FILE]                     all state as put lines (to FILE or the screen)
  load FILE                       apply the put/delete lines of a dump
  balance ACCOUNT                 native balance
  snapshot                        save state, balances and ledger; answers an id
  revert ID                       back to snapshot ID (later snapshots are dropped)
  tx TXID | block BLOCKID         ledger records
  contracts                       the running contracts
  help | quit
values: words, or "quoted" with \\ \" \n \r \t \0 \xNN escapes)";

// Empty parts are dropped, so "A,,B" gives A and B, and an empty string gives an empty list.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

}  // namespace

Shell::Shell(DevNode& node, std::ostream& out) : node_(node), out_(out) {}

// Counts the failure as well as printing it, so it must be called once per failed line. It returns
// false so that a handler can end with "return Fail(...)".
bool Shell::Fail(const std::string& where, const std::string& what) {
  ++failures_;
  out_ << "  error" << (where.empty() ? "" : " at " + where) << ": " << what << "\n";
  return false;
}

bool Shell::Execute(const std::string& line, const std::string& where) {
  // A store that fails (a state file that is busy, a full disk) fails the
  // command, not devnode.
  try {
    return Run(line, where);
  } catch (const std::exception& e) {
    return Fail(where, e.what());
  }
}

bool Shell::Run(const std::string& line, const std::string& where) {
  ParseResult parsed = ParseLine(line);
  // The error is tested before the missing command, since a blank line or comment has no command
  // either but counts as success.
  if (!parsed.error.empty()) return Fail(where, parsed.error);
  if (!parsed.command) return true;
  const Command& cmd = *parsed.command;
  const std::string& v = cmd.verb;
  // Has already called Fail when it returns false, so callers return plain false; a second Fail
  // would count the line twice.
  auto want_words = [&](size_t n, const char* usage) {
    if (cmd.words.size() != n || !cmd.args.empty()) {
      Fail(where, std::string("usage: ") + usage);
      return false;
    }
    return true;
  };
  if (v == "call") return Call(cmd, where);
  if (v == "expect") return Expect(cmd, where);
  if (v == "as") {
    if (!want_words(1, "as ACCOUNT")) return false;
    initiator_ = cmd.words[0];
    return true;
  }
  if (v == "get") {
    if (!want_words(2, "get CONTRACT KEY")) return false;
    std::optional<std::string> value = node_.state().Get(cmd.words[0], cmd.words[1]);
    out_ << "  " << Quote(cmd.words[1]) << " = " << (value ? Quote(*value) : "(absent)") << "\n";
    return true;
  }
  if (v == "range" || v == "prefix") return Range(cmd, where);
  if (v == "put") {
    if (!want_words(3, "put CONTRACT KEY VALUE")) return false;
    node_.state().Apply(cmd.words[0], {{cmd.words[1], cmd.words[2]}});
    return true;
  }
  if (v == "delete") {
    if (!want_words(2, "delete CONTRACT KEY")) return false;
    // std::nullopt in place of a value marks the key for deletion, the same form Load builds for
    // delete lines.
    node_.state().Apply(cmd.words[0], {{cmd.words[1], std::nullopt}});
    return true;
  }
  if (v == "dump") return Dump(cmd, where);
  if (v == "load") return Load(cmd, where);
  if (v == "balance") {
    if (!want_words(1, "balance ACCOUNT")) return false;
    out_ << "  " << cmd.words[0] << ": " << node_.Balance(cmd.words[0]).String() << "\n";
    return true;
  }
  if (v == "snapshot") {
    if (!want_words(0, "snapshot")) return false;
    out_ << "  snapshot " << node_.Snapshot() << "\n";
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
    // used is the number of characters stoll read. It stays 0 when stoll throws, as on "abc", and
    // "12x" gives 2 against a length of 3, so both are refused instead of "12x" reverting to
    // snapshot 12.
    if (used == 0 || used != cmd.words[0].size()) {
      return Fail(where, "revert wants a snapshot id, got " + Quote(cmd.words[0]));
    }
    if (!node_.Revert(id)) return Fail(where, "no snapshot " + cmd.words[0]);
    out_ << "  reverted to snapshot " << id << "\n";
    return true;
  }
  if (v == "tx") {
    if (!want_words(1, "tx TXID")) return false;
    auto tx = node_.Tx(cmd.words[0]);
    if (!tx) return Fail(where, "no transaction " + cmd.words[0]);
    out_ << "  " << tx->txid() << " in " << tx->blockid() << ", initiator "
         << Quote(tx->initiator()) << ": " << tx->desc() << "\n";
    return true;
  }
  if (v == "block") {
    if (!want_words(1, "block BLOCKID")) return false;
    auto b = node_.BlockById(cmd.words[0]);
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

// Returns true once the node reports no err, whatever the status: a status of 400 or more is a
// result for expect to check, not a failed line.
bool Shell::Call(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 2) {
    return Fail(where, "usage: call CONTRACT METHOD [NAME=VALUE]... [--as A] [--amount N]");
  }
  // Runs before the node is called, so a misspelt --amout stops the line instead of making the
  // call without an amount.
  for (const auto& [name, value] : cmd.options) {
    if (name != "as" && name != "amount" && name != "auth") {
      return Fail(where, "unknown option --" + name + " (call takes --as, --amount, --auth)");
    }
  }
  InvokeRequest request;
  request.method = cmd.words[1];
  request.args = cmd.args;
  // --as holds for this call only; initiator_ keeps the account set by the last "as" line.
  request.initiator = cmd.options.count("as") ? cmd.options.at("as") : initiator_;
  if (cmd.options.count("amount")) request.transfer_amount = cmd.options.at("amount");
  if (cmd.options.count("auth")) request.auth_require = Split(cmd.options.at("auth"), ',');
  CallOutcome out = node_.Call(cmd.words[0], request);
  if (out.err.failed()) {
    // Drops the earlier result, so that a following expect reports the lack of a call and does not
    // check an outdated outcome.
    last_.reset();
    return Fail(where, out.err.text());
  }
  out_ << "  " << out.txid << "  status " << out.status << "  (" << out.syscalls << " syscalls, "
       << (out.elapsed.count() / 1000.0) << " ms)\n";
  if (!out.message.empty()) out_ << "  message: " << ShowBytes(out.message) << "\n";
  if (!out.body.empty()) out_ << "  body: " << ShowBytes(out.body) << "\n";
  for (const auto& e : out.events) {
    out_ << "  event " << ShowBytes(e.name) << ": " << ShowBytes(e.body) << "\n";
  }
  for (const auto& l : out.logs) out_ << "  log: " << ShowBytes(l) << "\n";
  for (const auto& t : out.transfers) {
    out_ << "  transfer: " << t.amount << " from " << t.from << " to " << t.to << "\n";
  }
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
      // Compared as text, so for a status of 200 "status=200" holds and "status=0200" does not.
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

// Serves both verbs: prefix becomes a range that starts at the prefix itself and ends at what
// code::PrefixEnd gives for it.
bool Shell::Range(const Command& cmd, const std::string& where) {
  bool prefix = cmd.verb == "prefix";
  if (cmd.words.size() != (prefix ? 2u : 3u) || !cmd.args.empty()) {
    return Fail(where, prefix ? "usage: prefix CONTRACT PREFIX [--max N]"
                              : "usage: range CONTRACT START LIMIT [--max N]");
  }
  size_t max = 50;
  if (cmd.options.count("max")) {
    try {
      max = std::stoul(cmd.options.at("max"));
    } catch (const std::exception&) {
      return Fail(where, "--max wants a whole number");
    }
  }
  std::string start = cmd.words[1];
  std::string limit = prefix ? code::PrefixEnd(start) : cmd.words[2];
  // Asks for one entry more than will be printed. With the default of 50, a 51st item shows that
  // more exist; its key, items[50].first, becomes the START of the range command suggested below,
  // and as START is inclusive no entry is skipped or repeated.
  std::vector<Item> items = node_.state().Range(cmd.words[0], start, limit, max + 1);
  for (size_t i = 0; i < items.size() && i < max; ++i) {
    out_ << "  " << Quote(items[i].first) << " = " << Quote(items[i].second) << "\n";
  }
  if (items.size() > max) {
    out_ << "  ... more: range " << Quote(cmd.words[0]) << " " << Quote(items[max].first) << " "
         << Quote(limit) << " --max " << max << "\n";
  } else if (items.empty()) {
    out_ << "  (no entries)\n";
  }
  return true;
}

// Writes each entry as a put line, the form Load reads back. Entries are fetched in pages of 1000,
// so a large contract is not held in memory whole.
bool Shell::Dump(const Command& cmd, const std::string& where) {
  if (cmd.words.size() > 1 || !cmd.args.empty()) return Fail(where, "usage: dump [FILE]");
  std::ofstream file;
  std::ostream* to = &out_;
  if (!cmd.words.empty()) {
    file.open(cmd.words[0], std::ios::binary | std::ios::trunc);
    if (!file) return Fail(where, "cannot write " + cmd.words[0]);
    to = &file;
  }
  size_t n = 0;
  for (const std::string& contract : node_.state().Contracts()) {
    std::string start;
    for (;;) {
      std::vector<Item> page = node_.state().Range(contract, start, "", 1000);
      for (const auto& [k, val] : page) {
        *to << "put " << Quote(contract) << " " << Quote(k) << " " << Quote(val) << "\n";
        ++n;
      }
      // A short page is the last one. A contract with exactly 1000 entries takes a second read,
      // which comes back empty and ends the loop.
      if (page.size() < 1000) break;
      // The start is inclusive, so reusing the last key would repeat its entry. Adding a zero byte
      // gives the very next key in byte order: after "k9" comes "k9\0", which is still ahead of
      // "k90".
      start = page.back().first + std::string(1, '\0');
    }
  }
  // Printed only for a file, so a dump to the screen holds put lines and nothing else.
  if (file.is_open()) out_ << "  " << n << " entries written to " << cmd.words[0] << "\n";
  return true;
}

// Works in two passes: the whole file is parsed into writes first and state is changed only
// afterwards, so a bad line leaves state as it was.
bool Shell::Load(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 1 || !cmd.args.empty()) return Fail(where, "usage: load FILE");
  std::ifstream file(cmd.words[0], std::ios::binary);
  if (!file) return Fail(where, "cannot read " + cmd.words[0]);
  // Keyed by contract, then key, so a later line for the same key replaces an earlier one: "put c
  // k 1" followed by "delete c k" leaves just the delete, and counts as one entry.
  std::map<std::string, WriteSet> writes;
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    std::string at = cmd.words[0] + ":" + std::to_string(number);
    ParseResult p = ParseLine(line);
    if (!p.error.empty()) return Fail(at, p.error + "; nothing loaded");
    if (!p.command) continue;
    const Command& c = *p.command;
    if (c.verb == "put" && c.words.size() == 3) {
      writes[c.words[0]][c.words[1]] = c.words[2];
    } else if (c.verb == "delete" && c.words.size() == 2) {
      writes[c.words[0]][c.words[1]] = std::nullopt;
    } else {
      return Fail(at, "a dump holds only put and delete lines; nothing loaded");
    }
  }
  size_t n = 0;
  for (const auto& [contract, w] : writes) {
    node_.state().Apply(contract, w);
    n += w.size();
  }
  out_ << "  " << n << " entries loaded from " << cmd.words[0] << "\n";
  return true;
}

void Shell::Help() { out_ << kHelp << "\n"; }

// A failed line does not end the script; ok remembers it and the rest still runs. quit_ is never
// cleared, so after a quit another script on the same Shell reads nothing.
bool Shell::RunScript(std::istream& in, const std::string& name, bool echo) {
  int number = 0;
  bool ok = true;
  for (std::string line; !quit_ && std::getline(in, line);) {
    ++number;
    // Parsed here just to decide what to echo. Execute parses the line again and reports any
    // error, so a line that does not parse is not echoed but still fails.
    ParseResult p = ParseLine(line);
    if (echo && p.command) out_ << "> " << line << "\n";
    if (echo && !p.command && p.error.empty()) {
      // Comments are part of a readable transcript; blank lines too.
      size_t first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line[first] == '#') out_ << line << "\n";
      if (first == std::string::npos) out_ << "\n";
    }
    if (!Execute(line, name + ":" + std::to_string(number))) ok = false;
    out_.flush();
  }
  return ok;
}

void Shell::Interactive(std::istream& in) {
  // The prompt appears only when standard input is a terminal, so piped input gives a transcript
  // without it.
  bool tty = ::isatty(STDIN_FILENO) != 0;
  out_ << "devnode: contracts:";
  for (const auto& n : node_.ContractNames()) out_ << " " << n;
  out_ << ". Type help for commands.\n";
  while (!quit_) {
    if (tty) out_ << "devnode> " << std::flush;
    std::string line;
    if (!std::getline(in, line)) break;
    Execute(line);
    out_.flush();
  }
}

}  // namespace tarvik::devnode
