// The shell's commands on contract state: get, range and prefix, put and
// delete, dump and load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "code/base64.h"
#include "devnode/core/display.h"
#include "devnode/shell/shell.h"
#include "tarvik/iterator.h"

namespace tarvik::devnode {
namespace {

// WriteDumpFile: writes `text` to a new file at `path`, readable by its
// owner only, or over an existing one when `force`; never through a
// symbolic link. Answers what went wrong, or "".
std::string WriteDumpFile(const std::string& path, const std::string& text, bool force) {
  // Without force, O_EXCL fails with EEXIST on whatever already has the name, a symbolic link
  // included. With force, O_TRUNC empties the existing file, and O_NOFOLLOW refuses a link as the
  // path's last component with ELOOP.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (force ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  std::string shown = ShowLine(path);
  if (fd < 0) {
    int e = errno;
    if (e == EEXIST) return shown + " exists; to replace it: dump --force " + Quote(path);
    if (e == ELOOP) return shown + " is a symbolic link; dump does not follow links";
    return "cannot write " + shown + ": " + std::strerror(e);
  }
  // The 0600 given to open counts only when the file is created. A file that is replaced keeps its
  // old mode, so the mode is set here, before a byte of state is written.
  if (force && ::fchmod(fd, 0600) != 0) {
    // Saved first, since close may change errno.
    int e = errno;
    ::close(fd);
    return "cannot make " + shown + " private to its owner: " + std::strerror(e);
  }
  size_t done = 0;
  while (done < text.size()) {
    // write may take less than it is offered: if it takes 6 of 10 bytes, done becomes 6 and the
    // next round offers the other 4. A write interrupted by a signal is tried again.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return "cannot write " + shown + ": " + std::strerror(e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not answered before it.
  if (::close(fd) != 0) return "cannot write " + shown + ": " + std::strerror(errno);
  return "";
}

}  // namespace

// PutBytes: `bytes` as the field `name` when they are text, otherwise
// base64 in the field `name`_base64, so the field name says which.
void Shell::PutBytes(nlohmann::json& object, const std::string& name, const std::string& bytes) {
  // nlohmann::json throws when it serialises a string that is not valid UTF-8, so raw bytes cannot
  // go in as they are.
  if (IsText(bytes)) {
    object[name] = bytes;
  } else {
    object[name + "_base64"] = code::EncodeBase64(bytes);
  }
}

// An absent key is an answer, not a failure: the screen shows (absent), the fields hold the key
// alone, and the command succeeds. A key with an empty value still gets a field for it, so the two
// can be told apart.
bool Shell::Get(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 2, "get CONTRACT KEY")) return false;
  code::Result<std::optional<std::string>> got = node_.state().Get(cmd.words[0], cmd.words[1]);
  if (!got.ok()) return Fail(where, FailureText(got.err()));
  const std::optional<std::string>& value = *got;
  out_ << "  " << Quote(cmd.words[1]) << " = " << (value ? Quote(*value) : "(absent)") << "\n";
  PutBytes(fields_, "key", cmd.words[1]);
  if (value) PutBytes(fields_, "value", *value);
  return true;
}

bool Shell::Put(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 3, "put CONTRACT KEY VALUE")) return false;
  code::Err e = node_.state().Apply(cmd.words[0], {{cmd.words[1], cmd.words[2]}});
  return e.ok() || Fail(where, FailureText(e));
}

bool Shell::Delete(const Command& cmd, const std::string& where) {
  if (!WantWords(cmd, where, 2, "delete CONTRACT KEY")) return false;
  // The same one-entry write set as in Put, with nullopt in place of the value to remove the key.
  code::Err e = node_.state().Apply(cmd.words[0], {{cmd.words[1], std::nullopt}});
  return e.ok() || Fail(where, FailureText(e));
}

// Serves both range and prefix, told apart by cmd.verb. A prefix is turned into a start and a
// limit, and from there both read, print and page alike.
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
    // At most nine digits keep stoul from overflowing. "0" passes this test but leaves max at 0,
    // which is refused below together with malformed text.
    bool digits = !text.empty() && text.size() <= 9 &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    max = digits ? std::stoul(text) : 0;
    if (max == 0) {
      return Fail(where, "--max wants a whole number from 1 to 999999999, got " + Quote(text));
    }
  }
  std::string start = cmd.words[1];
  std::string limit = prefix ? code::PrefixEnd(start) : cmd.words[2];
  // One entry more than will be shown is asked for, to learn whether the range goes on. With --max
  // 2 and keys a, b and c, a and b are printed and c becomes the START of the suggested command;
  // START is inclusive, so nothing is skipped.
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

// On the screen, lines appear as they are read, so a read that fails can leave part of a dump
// there. For a FILE the text is gathered in memory and written only after every read has
// succeeded.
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
      // A short page is the last one. A full page always leads to another read, which may come
      // back empty, so back() below is never called on an empty page.
      if (page.size() < 1000) break;
      // The last key plus a zero byte is the smallest key after it in byte order: after "k9" the
      // next page starts at "k9\0", so no key is repeated or missed.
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
    // Lines without a command are skipped but still counted, so an error names the line's real
    // place in the file.
    if (!*p) continue;
    const Command& c = **p;
    if (c.verb == "put" && c.words.size() == 3) {
      // A later line for the same key replaces the earlier one: put and then delete of one key
      // leaves a single delete, and the total below counts it once.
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

}  // namespace tarvik::devnode
