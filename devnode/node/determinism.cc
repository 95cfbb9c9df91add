/*
 * Turns the system calls of a run into comparable steps, weighs a first run against its twin, and
 * picks which calls get checked. RunRecorder::Observe translates request messages into RunSteps
 * under a watched ctxid; Take hands them over, and CompareRuns reduces both lists to their
 * effects, measured against the values held before the call. Equal effects lead on to a comparison
 * of the key sets, and a finding is rendered from the first step that differs. The recorder's map
 * is shared under its mutex, and Watch has to come before a run's first system call. Sampling
 * stands apart: Parse makes the settings, Sampler applies them call by call.
 */
#include "devnode/node/determinism.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <utility>

#include "code/utf8.h"
#include "devnode/core/display.h"
#include "tarvik/response.h"

namespace tarvik::devnode {
namespace {

// Null when the message is of another type, which is what lets Observe try one request type after
// another.
template <typename T>
const T* As(const google::protobuf::MessageLite* m) {
  return dynamic_cast<const T*>(m);
}

// Width of one column when both runs are shown side by side: two columns,
// a separator and the step number fit in 100 columns.
constexpr size_t kColumn = 44;
// Rows printed from the first difference on; SideBySide gives just a count of the steps beyond
// them.
constexpr size_t kShownSteps = 16;

std::string StepText(const RunStep& s) {
  std::string text = s.method;
  if (!s.key.empty()) text += " " + ShowLine(s.key);
  // Writes, events and transfers show their value even when it is empty, since the empty value is
  // itself what was done. Nested calls and outputs leave an empty one out; reads, ranges and
  // deletes show the key alone.
  switch (s.kind) {
    case RunStep::Kind::kWrite:
    case RunStep::Kind::kEvent:
    case RunStep::Kind::kTransfer:
      text += " = " + Quote(s.value);
      break;
    case RunStep::Kind::kNested:
      if (!s.value.empty()) text += " " + ShowLine(s.value);
      break;
    case RunStep::Kind::kOutput:
      if (!s.value.empty()) text += " " + ShowLine(s.value);
      break;
    default:
      break;
  }
  if (!s.refused.empty()) text += " -> " + ShowLine(s.refused);
  return text;
}

// Cut: `text` cut to at most `max` bytes, marked when cut.
std::string Cut(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  // The marker comes on top of `max`, so the result may be longer than that. The number is the
  // length of the whole text, not of the part cut off.
  return std::string(code::CutUTF8(text, max)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// Cell: `text` cut to `width` columns (counted as characters).
std::string Cell(const std::string& text, size_t width) {
  std::string cut(code::CutUTF8(text, width));
  // Cut a second time to make room for the dots: a width of 44 leaves 41 for the text.
  if (cut.size() < text.size()) cut = std::string(code::CutUTF8(text, width - 3)) + "...";
  size_t chars = 0;
  // UTF-8 continuation bytes (10xxxxxx) are not counted, so a two-byte letter adds one to `chars`
  // and the separator stays aligned. The test in the return keeps the unsigned subtraction from
  // wrapping.
  for (unsigned char c : cut) chars += (c & 0xC0) != 0x80;
  return cut + std::string(width > chars ? width - chars : 0, ' ');
}

// Takes off the padding Cell gives the right-hand column, so that rows do not end in blanks.
std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// SideBySide: both runs from step `from` on, a column each.
std::string SideBySide(const std::vector<RunStep>& first, const std::vector<RunStep>& twin,
                       size_t from) {
  // One offset serves both runs: the caller passes the first step where they part, and everything
  // before it pairs up one to one.
  size_t from_first = from, from_twin = from;
  std::ostringstream out;
  char number[16];
  out << "  step  " << Cell("first run", kColumn) << " | twin\n";
  for (size_t i = 0; i < kShownSteps; ++i) {
    size_t a = from_first + i, b = from_twin + i;
    // Ends when both runs are used up. While one still has steps the other shows "(no more)", and
    // such a row is marked with * because a missing step never equals a present one.
    if (a >= first.size() && b >= twin.size()) break;
    std::snprintf(number, sizeof(number), "  %4zu  ", a + 1);
    std::string left = a < first.size() ? StepText(first[a]) : "(no more)";
    std::string right = b < twin.size() ? StepText(twin[b]) : "(no more)";
    bool same = a < first.size() && b < twin.size() && first[a] == twin[b];
    out << number << Cell(left, kColumn) << (same ? " | " : " * ") << Trimmed(Cell(right, kColumn))
        << "\n";
  }
  // Sizes are compared before subtracting because size_t would wrap. With 40 steps and `from` 10
  // the rows cover positions 10 to 25, and 40 - 10 - 16 = 14 are left.
  size_t left =
      first.size() > from_first + kShownSteps ? first.size() - from_first - kShownSteps : 0;
  size_t right = twin.size() > from_twin + kShownSteps ? twin.size() - from_twin - kShownSteps : 0;
  if (left + right > 0) {
    out << "  ... " << left << " more in the first run, " << right << " more in the twin\n";
  }
  return out.str();
}

// Net: what the writes of `steps` leave, key by key, where it is not what
// the key held before.
std::map<std::string, std::optional<std::string>> Net(const std::vector<RunStep>& steps,
                                                      const BeforeValue& before) {
  // The last accepted write or delete of a key wins. nullopt stands for a deleted key and equals
  // what `before` gives for an absent one, so a key created and deleted within the call leaves
  // nothing.
  std::map<std::string, std::optional<std::string>> last;
  for (const RunStep& s : steps) {
    if (!s.refused.empty()) continue;
    if (s.kind == RunStep::Kind::kWrite) last[s.key] = s.value;
    if (s.kind == RunStep::Kind::kDelete) last[s.key] = std::nullopt;
  }
  for (auto it = last.begin(); it != last.end();) {
    code::Result<std::optional<std::string>> had = before(it->first);
    // A key taken from "a" to "b" and back to "a" is dropped here. If `before` fails the key
    // stays, so an unreadable old value cannot hide a change.
    if (had.ok() && *had == it->second) {
      it = last.erase(it);
    } else {
      ++it;
    }
  }
  return last;
}

// Judges by the first output that was accepted, whose key holds the status as decimal text. A run
// without one counts as failed, and CompareRuns then leaves its writes out.
bool Succeeded(const std::vector<RunStep>& steps) {
  for (const RunStep& s : steps) {
    if (s.kind == RunStep::Kind::kOutput && s.refused.empty()) {
      return std::atoll(s.key.c_str()) < code::StatusErrorThreshold;
    }
  }
  return false;
}

// Effects: the events, transfers, nested calls and output, in order, and
// the writes that leave a key changed, as positions in `steps`.
std::vector<size_t> Effects(const std::vector<RunStep>& steps, const BeforeValue& before,
                            bool with_writes) {
  std::vector<size_t> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    const RunStep& s = steps[i];
    if (!s.Changes()) continue;
    bool write = s.kind == RunStep::Kind::kWrite || s.kind == RunStep::Kind::kDelete;
    if (write) {
      // Refused writes changed nothing and are skipped. A refused event, transfer or nested call
      // stays in, and its refusal takes part in the comparison.
      if (!with_writes || !s.refused.empty()) continue;
      // Measured against the value before the call, not against an earlier write of the same run.
      // If that value cannot be read, the write counts as an effect.
      code::Result<std::optional<std::string>> had = before(s.key);
      std::optional<std::string> now =
          s.kind == RunStep::Kind::kWrite ? std::optional<std::string>(s.value) : std::nullopt;
      if (had.ok() && *had == now) continue;
    }
    out.push_back(i);
  }
  return out;
}

// Refused steps count too. A range enters as the text of its bounds and cap, so the same bounds
// with another cap make another entry.
std::set<std::string> Keys(const std::vector<RunStep>& steps, bool written) {
  std::set<std::string> keys;
  for (const RunStep& s : steps) {
    bool w = s.kind == RunStep::Kind::kWrite || s.kind == RunStep::Kind::kDelete;
    bool r = s.kind == RunStep::Kind::kRead || s.kind == RunStep::Kind::kRange;
    if (written ? w : r) keys.insert(s.key);
  }
  return keys;
}

std::string OnlyIn(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::string out;
  size_t n = 0;
  for (const std::string& k : a) {
    if (b.count(k) != 0) continue;
    // Names the first five in key order and counts the rest: seven keys give five names and "and 2
    // more".
    if (++n <= 5) out += (out.empty() ? "" : ", ") + Quote(k);
  }
  if (n > 5) out += " and " + std::to_string(n - 5) + " more";
  return out.empty() ? "none" : out;
}

}  // namespace

// Keeps the order of the request, so the same arguments in another order give another text and
// make two nested steps unequal.
std::string NestedArgsText(const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args) {
  std::string out;
  for (const sdk::ArgPair& a : args) {
    if (!out.empty()) out += " ";
    out += ShowLine(a.key()) + "=" + Quote(a.value());
  }
  return out;
}

// The map entry is itself the mark that a ctxid is watched, even while it has no steps. Clearing
// drops what an earlier watch of the same id left behind.
void RunRecorder::Watch(int64_t ctxid) {
  sync::MutexLock lock(&mu_);
  runs_[ctxid].clear();
}

std::vector<RunStep> RunRecorder::Take(int64_t ctxid) {
  sync::MutexLock lock(&mu_);
  auto it = runs_.find(ctxid);
  // An id that is not watched gives an empty list, so taking the same run twice does no harm.
  if (it == runs_.end()) return {};
  std::vector<RunStep> steps = std::move(it->second);
  runs_.erase(it);
  return steps;
}

// The step is built before the lock is taken, so that mu_ covers no more than the lookup and the
// append.
void RunRecorder::Observe(const SyscallSeen& seen) {
  RunStep step;
  step.method = std::string(seen.method);
  if (!seen.status->ok()) step.refused = seen.status->error_message();
  if (auto* put = As<sdk::PutRequest>(seen.request)) {
    step.kind = RunStep::Kind::kWrite;
    step.key = put->key();
    step.value = put->value();
  } else if (auto* get = As<sdk::GetRequest>(seen.request)) {
    // The value that came back is not recorded: two runs that read different values differ only
    // through what they go on to do.
    step.kind = RunStep::Kind::kRead;
    step.key = get->key();
    step.refused.clear();  // an absent key is a read like any other
  } else if (auto* del = As<sdk::DeleteRequest>(seen.request)) {
    step.kind = RunStep::Kind::kDelete;
    step.key = del->key();
  } else if (auto* iter = As<sdk::IteratorRequest>(seen.request)) {
    step.kind = RunStep::Kind::kRange;
    step.key =
        Quote(iter->start()) + ".." + Quote(iter->limit()) + " cap " + std::to_string(iter->cap());
  } else if (auto* event = As<sdk::EmitEventRequest>(seen.request)) {
    step.kind = RunStep::Kind::kEvent;
    step.key = event->name();
    step.value = event->body();
  } else if (auto* pay = As<sdk::TransferRequest>(seen.request)) {
    step.kind = RunStep::Kind::kTransfer;
    step.key = pay->to();
    step.value = pay->amount();
  } else if (auto* call = As<sdk::ContractCallRequest>(seen.request)) {
    step.kind = RunStep::Kind::kNested;
    step.key = call->contract() + "." + call->method();
    step.value = NestedArgsText(call->args());
  } else if (auto* query = As<sdk::CrossContractQueryRequest>(seen.request)) {
    step.kind = RunStep::Kind::kNested;
    step.key = query->uri();
    step.value = NestedArgsText(query->args());
  } else if (auto* output = As<sdk::SetOutputRequest>(seen.request)) {
    step.kind = RunStep::Kind::kOutput;
    // Kept as text in the key, from which Succeeded parses it back.
    step.key = std::to_string(output->response().status());
    const std::string& message = output->response().message();
    const std::string& body = output->response().body();
    // The labels keep message and body apart. Without them a run with just the message "x" and one
    // with just the body "x" would compare equal.
    step.value = (message.empty() ? "" : "message " + Quote(message)) +
                 (message.empty() || body.empty() ? "" : " ") +
                 (body.empty() ? "" : "body " + Quote(body));
  } else {
    return;  // logs, call arguments, ledger queries: no part of what is agreed
  }
  sync::MutexLock lock(&mu_);
  auto it = runs_.find(seen.ctxid);
  // A context nobody watches has no entry, and its step is dropped here.
  if (it != runs_.end()) it->second.push_back(std::move(step));
}

const char* LevelName(Determinism::Level level) {
  switch (level) {
    case Determinism::Level::kSame:
      return "same";
    case Determinism::Level::kWarning:
      return "warning";
    case Determinism::Level::kDiffers:
      return "differs";
    case Determinism::Level::kUnchecked:
      return "unchecked";
  }
  return "?";
}

// Goes from the grave to the mild: state changes first, then key sets, then kSame. `before` has to
// answer with the values from before the call even if the first run is committed by now; otherwise
// its writes would look like no change.
Determinism CompareRuns(const std::vector<RunStep>& first, const std::vector<RunStep>& twin,
                        const BeforeValue& before, const std::string& twin_label) {
  Determinism out;
  // A failed call leaves no writes: only its events, nested calls and
  // output are compared then, as a chain records those.
  bool first_writes = Succeeded(first), twin_writes = Succeeded(twin);
  std::vector<size_t> a = Effects(first, before, first_writes);
  std::vector<size_t> b = Effects(twin, before, twin_writes);
  // Differs at once if one run succeeded and the other did not, if the net writes differ, or if
  // the number of effects does. Net is consulted only when both runs succeeded.
  bool changes_differ = first_writes != twin_writes ||
                        (first_writes && Net(first, before) != Net(twin, before)) ||
                        a.size() != b.size();
  for (size_t i = 0; i < std::min(a.size(), b.size()) && !changes_differ; ++i) {
    // Both lists have the same length whenever the loop gets this far, so each effect has a
    // partner to be equal to.
    if (first[a[i]] == twin[b[i]]) continue;
    // Writes of the same keys in another order leave the same state.
    bool both_writes =
        first[a[i]].kind == RunStep::Kind::kWrite && twin[b[i]].kind == RunStep::Kind::kWrite;
    // Two unequal writes may pass because Net has already found the same end state: put a, put b
    // against put b, put a. Two events in swapped order may not, as their order is part of the
    // result.
    if (!both_writes) changes_differ = true;
  }
  std::string why;
  if (changes_differ) {
    out.level = Determinism::Level::kDiffers;
    why =
        "the twin's state changes differ from the first run's: nodes of a chain would "
        "disagree and the chain would split";
  } else {
    std::set<std::string> read_a = Keys(first, false), read_b = Keys(twin, false);
    std::set<std::string> wrote_a = Keys(first, true), wrote_b = Keys(twin, true);
    // Sets ignore order and repeats, so reading a, b in one run and b, a, b in the other is no
    // finding. The default kSame goes back with an empty `difference`.
    if (read_a == read_b && wrote_a == wrote_b) return out;
    // For example, one run writes "5" to a key that already held "5" and the other leaves the key
    // alone: the state agrees, the keys written do not.
    out.level = Determinism::Level::kWarning;
    why = "the state changes agree, but the ";
    // Written keys take precedence: if they differ, a difference in the reads is not mentioned.
    if (wrote_a != wrote_b) {
      why += "keys written differ (written only by the first run: " + OnlyIn(wrote_a, wrote_b) +
             "; only by the twin: " + OnlyIn(wrote_b, wrote_a) + ")";
    } else {
      why += "keys read differ (read only by the first run: " + OnlyIn(read_a, read_b) +
             "; only by the twin: " + OnlyIn(read_b, read_a) + ")";
    }
    why += ": a chain that compares read/write sets would reject the call";
  }
  // Shown from the first step where the runs part, whatever it is: what
  // led up to the difference is the same in both.
  size_t at = 0;
  while (at < first.size() && at < twin.size() && first[at] == twin[at]) ++at;
  std::ostringstream text;
  text << why << "\n";
  // `at` counts from 0, the text from 1. When one run is the beginning of the other, `at` is the
  // shorter one's length and that side reads "(none)".
  text << "  first difference, step " << at + 1 << ":\n";
  text << "    first run: " << (at < first.size() ? Cut(StepText(first[at]), 160) : "(none)")
       << "\n";
  text << "    twin:      " << (at < twin.size() ? Cut(StepText(twin[at]), 160) : "(none)") << "\n";
  text << "  twin: " << twin_label << "\n";
  text << SideBySide(first, twin, at);
  out.difference = text.str();
  return out;
}

code::Result<CheckSampling> CheckSampling::Parse(const std::string& text, uint64_t fresh_seed) {
  CheckSampling s;
  auto want = [&text] {
    return code::Err::New("--check-determinism=" + text +
                          ": want nothing (every call), every:N with N >= 1, or share:P with "
                          "0 < P <= 1 (share:P:SEED repeats a draw)");
  };
  if (text.empty() || text == "all") {
    s.mode = Mode::kAll;
    return s;
  }
  auto number = [](const std::string& digits) -> std::optional<uint64_t> {
    // Nineteen digits stay below 2^64, so stoull cannot overflow and throw. The digit test also
    // refuses signs and leading blanks, which stoull would accept.
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoull(digits);
  };
  if (text.rfind("every:", 0) == 0) {
    std::optional<uint64_t> n = number(text.substr(6));
    // Zero is refused because Sampler::Next takes a remainder by N. N = 1 is stored as kAll, so
    // that it is also described as every call.
    if (!n || *n == 0) return want();
    s.mode = *n == 1 ? Mode::kAll : Mode::kEvery;
    s.every = *n;
    return s;
  }
  if (text.rfind("share:", 0) == 0) {
    std::string rest = text.substr(6);
    s.seed = fresh_seed;
    // "share:0.1:42" gives seed 42 and leaves "0.1" as the share. "share:0.1:" is refused, because
    // an empty seed is no number.
    if (size_t colon = rest.find(':'); colon != std::string::npos) {
      std::optional<uint64_t> seed = number(rest.substr(colon + 1));
      if (!seed) return want();
      s.seed = *seed;
      rest.resize(colon);
    }
    char* end = nullptr;
    double p = rest.empty() ? 0 : std::strtod(rest.c_str(), &end);
    // `end` has to reach the end of the text, so "0.5x" fails. The range test is a negation so
    // that NaN, which strtod can return and which fails both comparisons, is refused too.
    if (rest.empty() || end == nullptr || *end != '\0' || !(p > 0 && p <= 1)) return want();
    s.mode = Mode::kShare;
    s.share = p;
    return s;
  }
  return want();
}

std::string CheckSampling::Describe() const {
  switch (mode) {
    case Mode::kOff:
      return "no call";
    case Mode::kAll:
      return "every call";
    case Mode::kEvery:
      return "one call in every " + std::to_string(every);
    case Mode::kShare: {
      char text[96];
      std::snprintf(text, sizeof(text),
                    "a random share %g of the calls, seed %llu (share:%g:%llu repeats it)", share,
                    static_cast<unsigned long long>(seed), share,
                    static_cast<unsigned long long>(seed));
      return text;
    }
  }
  return "?";
}

bool Sampler::Next() {
  // Counted ahead of the choice, so the first call is number 1.
  ++count_;
  switch (sampling_.mode) {
    case CheckSampling::Mode::kOff:
      return false;
    case CheckSampling::Mode::kAll:
      return true;
    case CheckSampling::Mode::kEvery:
      // Picks the first call and each Nth after it: with every = 3, calls 1, 4 and 7. The
      // remainder on the right makes every = 1 work too, where both sides are 0.
      return count_ % sampling_.every == 1 % sampling_.every;
    case CheckSampling::Mode::kShare:
      // One draw per call from a generator started with the sampling's seed: the same seed over
      // the same sequence of calls picks the same ones.
      return std::uniform_real_distribution<double>(0, 1)(random_) < sampling_.share;
  }
  return false;
}

}  // namespace tarvik::devnode
