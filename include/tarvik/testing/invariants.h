// Invariant tests for contract authors: random sequences of calls from chosen
// actors, every invariant checked after every call, and a failing sequence
// shrunk to a shortest one, printed with its seed and written as a devnode
// script that replays it against the real program.
//
//   #include <tarvik/testing/invariants.h>
//
//   tarvik::testing::InvariantTest t("points", [] { return newERC20(); });
//   t.Actors({"alice", "bob", "carol"});
//   t.Setup({"alice", "initialize", {{"initSupply", "1000"}}});
//   t.Operation("transfer", tarvik::testing::ArgsOf({
//       {"to", rc::gen::elementOf(std::vector<std::string>{"alice", "bob"})},
//       {"amount", tarvik::testing::NumberText(0, 300)}}));
//   t.Invariant("balances sum to the total supply",
//               [](const tarvik::testing::After& a) -> std::optional<std::string> {
//                 ...;  // nullopt when it holds, else what is wrong
//               });
//   tarvik::testing::InvariantResult r = t.Run();
//   EXPECT_TRUE(r.ok) << r.report;
//
// Each sequence starts from an empty MemoryState and a new contract object
// (the factory's), runs the Setup steps, then up to MaxSteps random steps.
// A step picks an actor (the call's initiator and caller) and an operation,
// draws the operation's arguments, and runs the call through
// MemoryContext::Invoke on a fresh context over the sequence's one state: a
// call that fails changes nothing, as on the node, and is a normal step.
// Every invariant is checked after every step, Setup steps included.
//
// On a failure RapidCheck shrinks the sequence (drops steps, simplifies
// arguments) while it still fails, and the result holds the shortest
// sequence found, the seed, and a report naming the broken invariant, the
// sequence, how to rerun with the same seed (RC_PARAMS="seed=N" in the
// environment, or Seed(N)) and the path of the devnode script written. The
// script has one `call CONTRACT METHOD name=value ... --as ACTOR` line per
// step, each followed by an `expect status=N` line with the status the call
// answered in memory, so the replay also shows where the program and the
// in-memory run part:
//
//   devnode --contract points=build/points-contract --script points-invariant-123.devnode
//
// This header is opt-in and test-only, like <tarvik/json.h>: it includes
// RapidCheck's header (argument generators are rc::Gen values). Link
// tarvik::testing (find_package(tarvik COMPONENTS testing)) or use
// pkg-config's tarvik-testing, with RapidCheck installed (Debian's
// librapidcheck-dev). The core headers include no other library's.
#pragma once

#include <rapidcheck.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/context.h"
#include "tarvik/contract.h"
#include "tarvik/response.h"
#include "tarvik/testing/memory_state.h"
#include "tarvik/testing/step.h"

namespace tarvik::testing {

// After: what an invariant sees after a step.
class After {
 public:
  // The state after the step, and its contents before it.
  const MemoryState& state() const { return state_; }
  const std::map<std::string, std::string>& before() const { return before_; }
  // The step and what it answered.
  const Step& step() const { return step_; }
  const code::Response& response() const { return response_; }
  // Query: runs `method` with `args` (as `actor`) through MemoryContext::Invoke
  // on the sequence's contract object over a copy of the state, so whatever
  // the call writes is dropped: for read-only queries such as a balance.
  code::Response Query(std::string_view method, const code::ArgMap& args,
                       std::string_view actor = "") const;

 private:
  friend class InvariantTest;
  // `scratch` keeps the states of queries alive as long as the contract
  // object, which may keep a call's context until its next call.
  After(MemoryState& state, const std::map<std::string, std::string>& before, const Step& step,
        const code::Response& response, code::Contract& contract,
        std::vector<std::unique_ptr<MemoryState>>& scratch);

  MemoryState& state_;
  const std::map<std::string, std::string>& before_;
  const Step& step_;
  const code::Response& response_;
  code::Contract& contract_;
  std::vector<std::unique_ptr<MemoryState>>& scratch_;
};

// InvariantCheck: nullopt when the invariant holds, else what is wrong.
using InvariantCheck = std::function<std::optional<std::string>(const After&)>;

// InvariantResult: the outcome of Run.
struct InvariantResult {
  bool ok = true;
  uint64_t seed = 0;
  int sequences = 0;  // sequences that passed before the failure (all of them when ok)
  // On failure: the shortest failing sequence, Setup steps first, ending at
  // the step after which an invariant broke; the status each step answered;
  // the broken invariant's text; the devnode script's path (empty when it
  // could not be written: the report says why).
  std::vector<Step> steps;
  std::vector<int64_t> statuses;
  std::string failure;
  std::string script_path;
  // What a test prints: every field above, readable.
  std::string report;
};

class InvariantTest {
 public:
  using ContractFactory = testing::ContractFactory;

  // `contract`: the contract's name in devnode (--contract NAME=PROGRAM) and
  // in the script; `make`: a new contract object, one per sequence.
  InvariantTest(std::string contract, ContractFactory make);

  // The accounts that make the calls; at least one.
  InvariantTest& Actors(std::vector<std::string> actors);
  // A step run at the start of every sequence, before the random ones.
  InvariantTest& Setup(Step step);
  // An operation the random steps may pick, with its argument generator.
  InvariantTest& Operation(std::string method, rc::Gen<code::ArgMap> args);
  InvariantTest& Invariant(std::string name, InvariantCheck check);

  // Seed: the run's seed; otherwise RapidCheck's (RC_PARAMS="seed=N", else
  // a random one, printed in the report).
  InvariantTest& Seed(uint64_t seed);
  // Sequences: how many random sequences pass before the test does (100).
  InvariantTest& Sequences(int count);
  // MaxSteps: the most random steps in one sequence (50).
  InvariantTest& MaxSteps(int count);
  // Program: the program path the script's replay line names (else PROGRAM).
  InvariantTest& Program(std::string path);
  // ScriptPath: where a failing sequence's script goes; else
  // CONTRACT-invariant-SEED.devnode in $TARVIK_INVARIANT_DIR, or in the
  // working directory.
  InvariantTest& ScriptPath(std::string path);

  // Run: checks the invariants; throws std::invalid_argument when the test
  // has no actor or no operation.
  InvariantResult Run() const;

 private:
  struct Failure;
  std::optional<Failure> RunSequence(const std::vector<Step>& random_steps,
                                     std::vector<int64_t>& statuses) const;

  std::string contract_;
  ContractFactory make_;
  std::vector<std::string> actors_;
  std::vector<Step> setup_;
  std::vector<std::pair<std::string, rc::Gen<code::ArgMap>>> operations_;
  std::vector<std::pair<std::string, InvariantCheck>> invariants_;
  std::optional<uint64_t> seed_;
  int sequences_ = 100;
  int max_steps_ = 50;
  std::string program_ = "PROGRAM";
  std::string script_path_;
};

// ArgsOf: arguments drawn from one generator per name.
rc::Gen<code::ArgMap> ArgsOf(std::vector<std::pair<std::string, rc::Gen<std::string>>> fields);
// NumberText: a base-10 integer in [lo, hi], as text, drawn evenly; shrinks
// toward the value of the range nearest zero. Throws std::invalid_argument
// unless lo <= hi < INT64_MAX.
rc::Gen<std::string> NumberText(int64_t lo, int64_t hi);

}  // namespace tarvik::testing
