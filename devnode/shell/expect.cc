// expect: checks the last call's result. status, message and body equal the
// text given; event=NAME holds when the call emitted an event of that name
// anywhere in its events, event=NAME:BODY when one of them also has that
// body (the name ends at the first colon); log=TEXT holds when one of the
// call's log entries contains TEXT. Every check on the line must hold; the
// first that does not is the failure, with what the call did instead.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "devnode/core/display.h"
#include "devnode/shell/shell.h"

namespace tarvik::devnode {
namespace {

// A failure lists at most this many of the call's events or logs.
constexpr size_t kListedAtMost = 10;

// Listed: "what w1, w2" or "no what", the first kListedAtMost of `items`
// and how many more there were.
std::string Listed(const char* what, const std::vector<std::string>& items) {
  if (items.empty()) return std::string("no ") + what;
  std::string out = what;
  for (size_t i = 0; i < items.size() && i < kListedAtMost; ++i) {
    out += (i == 0 ? " " : ", ") + items[i];
  }
  if (items.size() > kListedAtMost) {
    out += " and " + std::to_string(items.size() - kListedAtMost) + " more";
  }
  return out;
}

// CheckEvent: nothing when `want` (NAME or NAME:BODY) holds for `events`,
// else the failure.
std::optional<std::string> CheckEvent(const std::string& want,
                                      const std::vector<RecordedEvent>& events) {
  size_t colon = want.find(':');
  std::string name = want.substr(0, colon);
  std::optional<std::string> body;
  if (colon != std::string::npos) body = want.substr(colon + 1);
  if (name.empty()) return "expect event= needs an event name: event=NAME or event=NAME:BODY";
  bool held = std::any_of(events.begin(), events.end(), [&](const RecordedEvent& e) {
    return e.name == name && (!body || e.body == *body);
  });
  if (held) return std::nullopt;
  std::vector<std::string> emitted;
  for (const auto& e : events) emitted.push_back(Quote(e.name) + ":" + Quote(e.body));
  return "expected event " + Quote(name) + (body ? " with body " + Quote(*body) : "") + ", got " +
         Listed("events", emitted);
}

// CheckLog: nothing when some entry of `logs` contains `want`, else the
// failure.
std::optional<std::string> CheckLog(const std::string& want, const std::vector<std::string>& logs) {
  if (want.empty()) return "expect log= needs the text a log entry contains: log=TEXT";
  bool held = std::any_of(logs.begin(), logs.end(),
                          [&](const std::string& l) { return l.find(want) != std::string::npos; });
  if (held) return std::nullopt;
  std::vector<std::string> logged;
  for (const auto& l : logs) logged.push_back(Quote(l));
  return "expected a log containing " + Quote(want) + ", got " + Listed("logs", logged);
}

}  // namespace

bool Shell::Expect(const Command& cmd, const std::string& where) {
  if (!last_) return Fail(where, "expect needs a call before it that ran");
  if (cmd.args.empty() || !cmd.words.empty()) {
    return Fail(where,
                "usage: expect [status=N] [message=TEXT] [body=TEXT] [event=NAME[:BODY]]... "
                "[log=TEXT]...");
  }
  for (const auto& [name, want] : cmd.args) {
    std::optional<std::string> failure;
    if (name == "event") {
      failure = CheckEvent(want, last_->events);
    } else if (name == "log") {
      failure = CheckLog(want, last_->logs);
    } else {
      std::string got;
      if (name == "status") {
        got = std::to_string(last_->status);
      } else if (name == "message") {
        got = last_->message;
      } else if (name == "body") {
        got = last_->body;
      } else {
        return Fail(where,
                    "expect checks status, message, body, event or log, not \"" + name + "\"");
      }
      if (got != want) failure = "expected " + name + " " + Quote(want) + ", got " + Quote(got);
    }
    if (failure) return Fail(where, *failure);
  }
  return true;
}

}  // namespace tarvik::devnode
