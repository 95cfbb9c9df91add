// Determinism checks for contract authors: a sequence of calls run on one
// contract object that serves them all (warm, as a running node's program
// does) and each call again on a new contract object (fresh, as a node that
// has just started the program), from the same state, their effects compared.
//
//   #include <tarvik/testing/determinism.h>
//
//   tarvik::testing::MemoryState start;  // the state before the first call
//   tarvik::testing::DeterminismResult r = tarvik::testing::CheckDeterminism(
//       [] { return std::make_unique<Tally>(); }, start,
//       {{"alice", "add", {{"by", "5"}}}, {"bob", "add", {{"by", "-2"}}}});
//   EXPECT_TRUE(r.ok()) << r;
//
// Every node of a chain runs every call and must reach the same effects, or
// the chain splits. Call i runs through MemoryContext::Invoke on the warm
// object over the state the warm run has reached, then on a fresh object
// (from the factory) over a copy of that same state; the warm run's state
// goes on to call i + 1. Per call both runs record (MemoryContext's record):
// the uses of state in order (reads with their keys, iterator walks with
// their range and the keys they handed out, writes with key and value,
// deletes), the events, transfers and nested calls (callee, method,
// arguments), the response (status, message, body), and the state change
// the call made (each key whose value it changed, and to what).
//
// Two levels, per call:
//   differs  the state change, an event, a transfer, a nested call or the
//            response is not the same: nodes would commit different things.
//   warning  all of those agree, but the uses of state (the reads, the
//            writes, in order) do not: a chain that compares the read and
//            write sets of a call would reject it.
// The result's verdict is the worse level seen over all calls, its
// difference the first difference of that level, naming the call, its step
// and both sides; the report lists each call that did not agree. Log lines
// are not compared: they are not part of what nodes agree on.
//
// What it catches, in one process: state kept in the contract object between
// calls (a counter, a cache, a lazily read setting: the warm object acts on
// what a fresh one never saw), random numbers (std::random_device, a
// process-wide rand() sequence), and an order taken from addresses (walking
// an unordered container of pointers) when the two objects' memory lies
// differently enough to change it, which is likely, not certain. What it
// cannot catch: the environment (both runs see the same variables and
// files), and the clock unless the two runs of a call read different values
// of it (a clock read to the nanosecond differs, a date does not). Those the
// import check of the contract's build finds (tarvik_check_imports in the
// guide); a data race shows in neither.
//
// Nested calls answer NotFound unless `prepare` sets a handler; `prepare`
// sees each call's context (both runs) after the kit has set its initiator
// and arguments, to add what else the call needs (a call handler, a
// transfer amount, blocks). Contexts are shared and live until the check
// ends, so an object may keep its call's context until its next call.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/response.h"
#include "tarvik/testing/memory_context.h"
#include "tarvik/testing/memory_state.h"
#include "tarvik/testing/step.h"

namespace tarvik::testing {

// CallEffects: what one run of one call did.
struct CallEffects {
  std::vector<Access> accesses;
  // The state change: each key whose value the call changed, to its new
  // value, or to nullopt when it deleted the key.
  std::map<std::string, std::optional<std::string>> changes;
  std::vector<Event> events;
  std::vector<std::pair<std::string, std::string>> transfers;  // to, amount text
  std::vector<NestedCall> contract_calls;
  std::vector<std::string> logs;  // kept for a test to look at; never compared
  code::Response response;
};

enum class Verdict {
  kSame,     // every call agreed
  kWarning,  // the effects agree, the uses of state differ
  kDiffers,  // the effects differ
};

// DeterminismResult: the outcome of CheckDeterminism.
struct DeterminismResult {
  Verdict verdict = Verdict::kSame;
  size_t call = 0;         // the call (1 = the first) of `difference`; 0 when every call agreed
  std::string difference;  // the first difference of the verdict's level, both sides
  std::string report;      // what a test prints: the verdict and every call that did not agree
  // Per call, in order: what the warm object and the fresh objects did.
  std::vector<CallEffects> warm;
  std::vector<CallEffects> fresh;

  bool ok() const { return verdict == Verdict::kSame; }
};

using PrepareCall = std::function<void(MemoryContext& ctx, const Step& step)>;

// CheckDeterminism: runs `calls` from the contents of `start` as above;
// `make` answers a new contract object each time it is called. Throws
// std::invalid_argument when the factory answers no object.
DeterminismResult CheckDeterminism(const ContractFactory& make, const MemoryState& start,
                                   const std::vector<Step>& calls, const PrepareCall& prepare = {});

// Readable verdicts and results in gtest's messages ("same", "warning",
// "differs"; a result prints its report).
std::ostream& operator<<(std::ostream& os, Verdict verdict);
std::ostream& operator<<(std::ostream& os, const DeterminismResult& result);

}  // namespace tarvik::testing
