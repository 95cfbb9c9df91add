// The shell's upgrade command: a contract's program replaced by another
// file, with the new program's Migrate run as a transaction when it has one.
#include <string>

#include "code/utf8.h"
#include "devnode/core/display.h"
#include "devnode/shell/shell.h"

namespace tarvik::devnode {

bool Shell::Upgrade(const Command& cmd, const std::string& where) {
  if (cmd.words.size() != 2) {
    return Fail(where, "usage: upgrade CONTRACT PATH [NAME=VALUE]... [--as ACCOUNT]");
  }
  InvokeRequest migrate;
  migrate.args = cmd.args;
  migrate.initiator = cmd.options.count("as") ? cmd.options.at("as") : initiator_;
  UpgradeOutcome out = node_.Upgrade(cmd.words[0], cmd.words[1], migrate);
  fields_["upgraded"] = out.upgraded;
  fields_["migrate_ran"] = out.migrate_ran;
  if (out.old_pid != 0) fields_["old_pid"] = out.old_pid;
  if (out.new_pid != 0 && out.upgraded) fields_["new_pid"] = out.new_pid;
  const CallOutcome& m = out.migrate;
  if (out.migrate_ran) {
    // Migrate is a call: its fields are a call's, and expect checks it.
    if (!m.txid.empty()) fields_["txid"] = m.txid;
    if (!m.err.failed()) {
      fields_["status"] = m.status;
      PutBytes(fields_, "message", m.message);
      PutBytes(fields_, "body", m.body);
      last_ = m;
    } else {
      last_.reset();
    }
  }
  if (out.err.failed()) {
    Fail(where, ShowLine(out.err.text()));
  } else {
    out_ << "  " << ShowLine(out.line) << "\n";
  }
  const char* more = "    ";
  if (out.migrate_ran && !m.err.failed()) {
    if (!m.message.empty()) out_ << "  message: " << ShowText(m.message, more) << "\n";
    if (!m.body.empty()) out_ << "  body: " << ShowText(m.body, more) << "\n";
    for (const auto& l : m.logs) out_ << "  log: " << ShowText(l, more) << "\n";
  }
  return !out.err.failed();
}

}  // namespace tarvik::devnode
