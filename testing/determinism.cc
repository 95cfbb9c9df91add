/*
 * Runs the same calls on one contract object kept throughout and on an object newly asked from the
 * factory for each call, and reports where their effects part. The warm run carries the state
 * forward; the fresh run gets a copy taken just before it, so both start each call from equal
 * state. Each run is recorded as a CallEffects, and Compare turns the pair into a verdict and the
 * first difference. The first call with the worst verdict becomes the result's headline, while the
 * report lists each call that disagreed.
 */
#include "tarvik/testing/determinism.h"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "testing/script_word.h"

namespace tarvik::testing {
namespace {

// Values are contract bytes of any size: a difference shows their start.
constexpr size_t kShownBytes = 80;

// Quoted: `text` quoted as in a devnode script, cut after kShownBytes with
// its full size said.
std::string Quoted(std::string_view text) {
  std::string out = QuotedText(text.substr(0, kShownBytes));
  // The full size tells apart values that share their first 80 bytes but differ in length: 200
  // bytes show as the first 80 and "... (200 bytes)".
  if (text.size() > kShownBytes) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

// The kind decides what `value` means: the end of the walk for kRange, where empty is no bound,
// and the stored bytes for kPut. The other kinds show the key alone.
std::string Show(const Access& a) {
  switch (a.kind) {
    case Access::Kind::kGet:
      return "get " + Quoted(a.key);
    case Access::Kind::kRange:
      return "walk from " + Quoted(a.key) +
             (a.value.empty() ? " to the end" : " to " + Quoted(a.value));
    case Access::Kind::kNext:
      return "walk reached " + Quoted(a.key);
    case Access::Kind::kPut:
      return "put " + Quoted(a.key) + " = " + Quoted(a.value);
    case Access::Kind::kDelete:
      return "delete " + Quoted(a.key);
  }
  return "?";
}

std::string Show(const Event& e) { return "event " + Quoted(e.name) + " " + Quoted(e.body); }

// The pair holds the receiver first and the amount second, the reverse of the order in the text.
std::string Show(const std::pair<std::string, std::string>& transfer) {
  return "transfer of " + transfer.second + " to " + Quoted(transfer.first);
}

std::string Show(const NestedCall& c) {
  std::string out = "call " + Quoted(c.target);
  if (!c.method.empty()) out += " " + Quoted(c.method);
  for (const auto& [name, value] : c.args) out += " " + ScriptWord(name) + "=" + Quoted(value);
  return out;
}

std::string Show(const code::Response& r) {
  return "status " + std::to_string(r.Status) + ", message " + Quoted(r.Message) + ", body " +
         Quoted(r.Body);
}

// ShowChange: what a run did to a key that was `before` (nullopt: absent);
// `change` is null when it left the key alone.
std::string ShowChange(const std::optional<std::string>* change,
                       const std::optional<std::string>& before) {
  if (change == nullptr) return before ? "left it at " + Quoted(*before) : "left it absent";
  // Two levels of absence meet here: a null pointer meant the run left the key alone, while a set
  // pointer to an empty optional means it deleted the key.
  if (!*change) return "deleted it";
  return "set it to " + Quoted(**change);
}

std::string BothSides(const std::string& warm, const std::string& fresh) {
  return "warm object: " + warm + "; fresh object: " + fresh;
}

// FirstInList: the first place where two lists of one kind part.
template <typename T>
std::optional<std::string> FirstInList(const char* what, const std::vector<T>& warm,
                                       const std::vector<T>& fresh) {
  // Goes on to the end of the longer list, so a surplus item counts as a difference. With warm [A,
  // B] and fresh [A], i = 1 is reported as item 2, with "none" on the fresh side. Items are
  // compared by position, so the same items in another order differ too.
  for (size_t i = 0; i < warm.size() || i < fresh.size(); ++i) {
    if (i < warm.size() && i < fresh.size() && warm[i] == fresh[i]) continue;
    return std::string(what) + " " + std::to_string(i + 1) + ": " +
           BothSides(i < warm.size() ? Show(warm[i]) : "none",
                     i < fresh.size() ? Show(fresh[i]) : "none");
  }
  return std::nullopt;
}

// Walks both change maps side by side in key order, so the difference reported is the one with the
// smallest key, whichever run made it.
std::optional<std::string> FirstInChanges(const CallEffects& warm, const CallEffects& fresh,
                                          const std::map<std::string, std::string>& before) {
  auto w = warm.changes.begin();
  auto f = fresh.changes.begin();
  while (w != warm.changes.end() || f != fresh.changes.end()) {
    // Takes the smaller of the two current keys. On a tie it takes the fresh side's, which is
    // equal, and both pointers below are then set. When one map is used up the other still has an
    // entry, by the loop's condition.
    const std::string& key =
        f == fresh.changes.end() || (w != warm.changes.end() && w->first < f->first) ? w->first
                                                                                     : f->first;
    const std::optional<std::string>* wv =
        w != warm.changes.end() && w->first == key ? &w->second : nullptr;
    const std::optional<std::string>* fv =
        f != fresh.changes.end() && f->first == key ? &f->second : nullptr;
    // A key that only one run changed is a difference even if that change was a delete, hence the
    // null tests before the values are compared.
    bool same = wv != nullptr && fv != nullptr && *wv == *fv;
    if (!same) {
      auto it = before.find(key);
      std::optional<std::string> was;
      if (it != before.end()) was = it->second;
      return "the state at key " + Quoted(key) + ": " +
             BothSides(ShowChange(wv, was), ShowChange(fv, was));
    }
    // Only equal changes get this far, so both iterators step past the shared key.
    if (wv != nullptr) ++w;
    if (fv != nullptr) ++f;
  }
  return std::nullopt;
}

// Compare: the level and first difference of one call's two runs.
// `before` is the state both runs started from.
std::pair<Verdict, std::string> Compare(const CallEffects& warm, const CallEffects& fresh,
                                        const std::map<std::string, std::string>& before) {
  // The order sets which difference is told: later kinds are looked at only while none has been
  // found. Logs are recorded by Run but take no part in the verdict.
  std::optional<std::string> d = FirstInChanges(warm, fresh, before);
  if (!d) d = FirstInList("event", warm.events, fresh.events);
  if (!d) d = FirstInList("transfer", warm.transfers, fresh.transfers);
  if (!d) d = FirstInList("nested call", warm.contract_calls, fresh.contract_calls);
  if (!d && warm.response != fresh.response) {
    d = "the response: " + BothSides(Show(warm.response), Show(fresh.response));
  }
  if (d) return {Verdict::kDiffers, *d};
  // Accesses come last because they can only warn. A warm object that answers from a cached value
  // may skip a "get" the fresh one makes, with the same effects.
  d = FirstInList("use of state", warm.accesses, fresh.accesses);
  if (d) {
    return {Verdict::kWarning,
            *d + " (the effects agree; a chain that compares read and write sets would reject it)"};
  }
  return {Verdict::kSame, ""};
}

// Finds net changes from two snapshots: {a:1, b:2} becoming {a:1, c:3} gives b deleted and c set
// to 3. A key written with the value it already had is not listed; such a write can show only
// among the accesses.
std::map<std::string, std::optional<std::string>> Changes(
    const std::map<std::string, std::string>& before,
    const std::map<std::string, std::string>& after) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    if (it == before.end() || it->second != value) out.emplace(key, value);
  }
  for (const auto& [key, value] : before) {
    if (!after.contains(key)) out.emplace(key, std::nullopt);
  }
  return out;
}

// Runner: the states and contexts of a check, alive until it ends, since an
// object may keep its call's context.
class Runner {
 public:
  // Keeps a reference, so the PrepareCall must outlive the Runner.
  explicit Runner(const PrepareCall& prepare) : prepare_(prepare) {}

  // States are held by pointer so that the reference returned stays good when states_ grows with
  // later copies.
  MemoryState& CopyOf(const MemoryState& state) {
    states_.push_back(std::make_unique<MemoryState>());
    for (const auto& [key, value] : state.Dump()) states_.back()->Put(key, value);
    return *states_.back();
  }

  CallEffects Run(code::Contract& contract, MemoryState& state, const Step& step) {
    // Must be taken before Invoke, which works on this same state; the changes are the difference
    // between this snapshot and one taken afterwards.
    std::map<std::string, std::string> before = state.Dump();
    auto ctx = std::make_shared<MemoryContext>(state);
    contexts_.push_back(ctx);
    ctx->SetInitiator(step.actor);
    for (const auto& [name, value] : step.args) ctx->SetArg(name, value);
    // Runs after the step's actor and arguments are set and before the call, so the caller's
    // preparation has the last word on the context.
    if (prepare_) prepare_(*ctx, step);
    CallEffects e;
    e.response = ctx->Invoke(contract, step.method);
    e.accesses = ctx->accesses();
    e.changes = Changes(before, state.Dump());
    e.events = ctx->events();
    e.transfers = ctx->transfers();
    e.contract_calls = ctx->contract_calls();
    e.logs = ctx->logs();
    return e;
  }

 private:
  const PrepareCall& prepare_;
  // Declared before contexts_ and so destroyed after them, because each context was built on one
  // of these states.
  std::vector<std::unique_ptr<MemoryState>> states_;
  std::vector<std::shared_ptr<MemoryContext>> contexts_;
};

// An empty factory and one that answers null end alike, in an exception, so the callers can use
// the result without a test.
std::unique_ptr<code::Contract> Make(const ContractFactory& make) {
  std::unique_ptr<code::Contract> contract = make ? make() : nullptr;
  if (!contract) {
    throw std::invalid_argument(
        "CheckDeterminism got no contract from its factory: make the factory answer a new "
        "contract object each time it is called");
  }
  return contract;
}

}  // namespace

DeterminismResult CheckDeterminism(const ContractFactory& make, const MemoryState& start,
                                   const std::vector<Step>& calls, const PrepareCall& prepare) {
  DeterminismResult result;
  // Declared before the warm object, so that object is destroyed first, while contexts it may
  // still hold have their states.
  Runner runner(prepare);
  MemoryState& state = runner.CopyOf(start);
  std::unique_ptr<code::Contract> warm = Make(make);
  std::ostringstream lines;
  size_t disagreed = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const Step& step = calls[i];
    std::map<std::string, std::string> before = state.Dump();
    // The copy has to be made before the warm run, which changes `state`; made later, the fresh
    // run would start from the warm run's outcome.
    MemoryState& copy = runner.CopyOf(state);
    result.warm.push_back(runner.Run(*warm, state, step));
    {
      // The object lives for this one call, so nothing kept in it can reach the next.
      std::unique_ptr<code::Contract> fresh = Make(make);
      result.fresh.push_back(runner.Run(*fresh, copy, step));
    }
    auto [verdict, difference] = Compare(result.warm.back(), result.fresh.back(), before);
    if (verdict == Verdict::kSame) continue;
    ++disagreed;
    std::ostringstream line;
    line << "call " << i + 1 << " (" << step << "): " << verdict << ": " << difference;
    lines << "  " << line.str() << "\n";
    // Strictly greater keeps the earliest call of the worst level: with a warning at call 2 and
    // differences at calls 3 and 5, call 3 is the headline. This relies on Verdict's values rising
    // with severity. The stored call number counts from 1.
    if (verdict > result.verdict) {
      result.verdict = verdict;
      result.call = i + 1;
      result.difference = line.str();
    }
  }
  std::ostringstream report;
  report << "determinism: " << result.verdict << ": ";
  // Warnings count as disagreement as well, so this branch needs each call to be kSame; an empty
  // list of calls also lands here and reads "all 0 calls".
  if (disagreed == 0) {
    report << "all " << calls.size()
           << " calls had the same effects on one warm object and on a fresh object per call";
  } else {
    report << disagreed << " of " << calls.size()
           << " calls did not agree between one warm object for all calls and a fresh object "
              "per call\n"
           << lines.str()
           << "A difference means the contract's result hangs on more than the call and the "
              "state: state kept in the object between calls, random numbers, the clock, or "
              "an order taken from addresses; make the call depend on its arguments and the "
              "contract's state only.";
  }
  result.report = report.str();
  return result;
}

// These words go into the report text through the streams in CheckDeterminism, so changing one
// changes each report that names the verdict.
std::ostream& operator<<(std::ostream& os, Verdict verdict) {
  switch (verdict) {
    case Verdict::kSame:
      return os << "same";
    case Verdict::kWarning:
      return os << "warning";
    case Verdict::kDiffers:
      return os << "differs";
  }
  return os << "?";
}

std::ostream& operator<<(std::ostream& os, const DeterminismResult& result) {
  return os << result.report;
}

}  // namespace tarvik::testing
