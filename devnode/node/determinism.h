// The determinism check's parts that need no program: what one run of a call
// did that the nodes of a chain must agree on (RunRecorder keeps it from the
// node's system calls), the comparison of a first run with its twin's, and
// the choice of which calls to check.
//
//   RunRecorder recorder;                 // fed by the node's syscall observer
//   recorder.Watch(first_ctxid); ... run ...  std::vector<RunStep> a = recorder.Take(first_ctxid);
//   recorder.Watch(twin_ctxid);  ... run ...  std::vector<RunStep> b = recorder.Take(twin_ctxid);
//   Determinism d = CompareRuns(a, b, before, "TZ=UTC-14, ...");
//   if (d.level == Determinism::Level::kDiffers) std::cout << d.difference;
//
// Compared, in order: every state read (its key or range), write (key and
// value) and delete, every event, transfer and nested call (callee, method,
// arguments) and the reported output (status, message, body). Two levels:
// the state changes differ (what the call leaves in state, its events,
// transfers, nested calls and output), or they agree while the sets of keys
// read or written differ, which a chain that compares read/write sets would
// reject. A difference in order alone, with the same changes and sets, is
// no difference to a chain.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "devnode/node/node_service.h"
#include "sync/mutex.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

// RunStep: one system call of a run that the comparison looks at.
struct RunStep {
  enum class Kind { kRead, kRange, kWrite, kDelete, kEvent, kTransfer, kNested, kOutput };
  Kind kind = Kind::kRead;
  std::string method;   // the system call: "PutObject", ...
  std::string key;      // key, range, event name, receiver, "contract.method" or uri, status
  std::string value;    // value written, event body, amount, nested arguments, message and body
  std::string refused;  // the failure it was answered with, or ""

  bool operator==(const RunStep&) const = default;
  // Changes: whether it is part of what the call leaves behind.
  bool Changes() const { return kind != Kind::kRead && kind != Kind::kRange; }
};

// RunRecorder: the RunSteps of the calls it watches. Thread-safe.
class RunRecorder {
 public:
  // Watch: records the system calls of `ctxid` from now on.
  void Watch(int64_t ctxid);
  void Observe(const SyscallSeen& seen);
  // Take: the steps of `ctxid`, which is no longer watched.
  std::vector<RunStep> Take(int64_t ctxid);

 private:
  sync::Mutex mu_;
  std::map<int64_t, std::vector<RunStep>> runs_ TARVIK_GUARDED_BY(mu_);
};

// NestedArgsText: the arguments of a nested call as a step shows them.
std::string NestedArgsText(const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args);

// Determinism: the result of one check.
// kUnchecked: the twin could not run the call (it did not start, something
// outside killed or stopped it, its program file changed): that says
// nothing about the contract, but the call was not checked, so it is not
// ok either, and a script never passes a call it did not check.
struct Determinism {
  enum class Level { kSame, kWarning, kDiffers, kUnchecked };
  Level level = Level::kSame;
  // For a warning or a difference: the first difference and both runs side
  // by side from there, for a person. For kUnchecked: why.
  std::string difference;
  bool ok() const { return level == Level::kSame || level == Level::kWarning; }
};

// LevelName: "same", "warning", "differs" or "unchecked".
const char* LevelName(Determinism::Level level);

// Before: the value a key of the call's contract had before the call
// (nullopt: absent), or the store's failure.
using BeforeValue = std::function<code::Result<std::optional<std::string>>(const std::string& key)>;

// CompareRuns: `first` against `twin`; `twin_label` says what the twin ran
// under, for the heading of its column.
Determinism CompareRuns(const std::vector<RunStep>& first, const std::vector<RunStep>& twin,
                        const BeforeValue& before, const std::string& twin_label);

// CheckSampling: which calls a node checks. Every call, every Nth, or a
// random share drawn with a seed that is printed so a run can be repeated.
struct CheckSampling {
  enum class Mode { kOff, kAll, kEvery, kShare };
  Mode mode = Mode::kOff;
  uint64_t every = 1;
  double share = 1.0;
  uint64_t seed = 0;

  // Parse: "" (every call), "every:N" (N >= 1) or "share:P" (0 < P <= 1, or
  // "share:P:SEED" to repeat a draw); a failure says what is wanted.
  static code::Result<CheckSampling> Parse(const std::string& text, uint64_t fresh_seed);
  // Describe: for the start line ("every call", "one call in every 10", "a share
  // of 0.1 of the calls, seed 42").
  std::string Describe() const;
};

// Sampler: answers, call after call, whether to check it.
class Sampler {
 public:
  explicit Sampler(CheckSampling sampling) : sampling_(sampling), random_(sampling.seed) {}
  bool Next();

 private:
  CheckSampling sampling_;
  uint64_t count_ = 0;
  std::mt19937_64 random_;
};

}  // namespace tarvik::devnode
