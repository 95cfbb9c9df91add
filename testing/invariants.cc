/*
 * Runs random call sequences against a contract held in memory and, after every step, asks a set
 * of checks whether the state still makes sense. The builder methods collect actors, setup steps,
 * operations and checks; Run turns them into RapidCheck generators and hands RapidCheck a property
 * that calls RunSequence. RunSequence plays one sequence on a new state and a new contract object
 * and gives each check an After, whose Query can call the contract without touching the real
 * state. When a check breaks, RapidCheck shrinks the sequence, and Run writes the shortest one
 * found as a devnode script and reports it.
 */
#include "tarvik/testing/invariants.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "tarvik/testing/memory_context.h"
#include "testing/script_word.h"

namespace tarvik::testing {
namespace {

// OneLine: `text` with its line breaks as blanks, for a script comment.
std::string OneLine(std::string text) {
  // A check's message may hold line breaks; left in, they would end the script's comment and the
  // rest would be read as a command.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// An unset or empty TARVIK_INVARIANT_DIR means the current folder. Characters other than letters
// and digits become '_', so a contract "my/coin" with seed 7 gives "my_coin-invariant-7.devnode"
// and no stray subfolder.
std::filesystem::path DefaultScriptPath(const std::string& contract, uint64_t seed) {
  std::filesystem::path dir = std::filesystem::current_path();
  if (const char* env = std::getenv("TARVIK_INVARIANT_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  }
  std::string file;
  for (char c : contract) file += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return dir / (file + "-invariant-" + std::to_string(seed) + ".devnode");
}

// RapidCheck's nominal largest size.
constexpr int kFullSize = 100;

// Shrinks: counts the accepted shrinks. Being the run's listener, it also
// keeps RapidCheck's own end-of-program notes away: the report says how to
// rerun.
class Shrinks : public rc::detail::TestListener {
 public:
  void onTestCaseFinished(const rc::detail::CaseDescription&) override {}
  void onShrinkTried(const rc::detail::CaseDescription&, bool accepted) override {
    if (accepted) ++accepted_;
  }
  void onTestFinished(const rc::detail::TestMetadata&, const rc::detail::TestResult&) override {}
  int accepted() const { return accepted_; }

 private:
  int accepted_ = 0;
};

}  // namespace

After::After(MemoryState& state, const std::map<std::string, std::string>& before, const Step& step,
             const code::Response& response, code::Contract& contract,
             std::vector<std::unique_ptr<MemoryState>>& scratch)
    : state_(state),
      before_(before),
      step_(step),
      response_(response),
      contract_(contract),
      scratch_(scratch) {}

// Calls the contract on a copy of the state, so whatever the method writes is gone for the next
// step. The contract object itself is the one under test, so changes to its own members do carry
// over.
code::Response After::Query(std::string_view method, const code::ArgMap& args,
                            std::string_view actor) const {
  auto copy = std::make_unique<MemoryState>();
  for (const auto& [key, value] : state_.Dump()) copy->Put(key, value);
  auto ctx = std::make_shared<MemoryContext>(*copy);
  // Handed over before the call because the contract may keep the context, which works on this
  // copy, after Query returns. Moving the unique_ptr leaves the MemoryState at its address, so the
  // context still finds it.
  scratch_.push_back(std::move(copy));
  ctx->SetInitiator(std::string(actor));
  for (const auto& [name, value] : args) ctx->SetArg(name, value);
  return ctx->Invoke(contract_, method);
}

struct InvariantTest::Failure {
  size_t steps_run = 0;  // Setup steps included; the last one broke the invariant
  std::string message;
};

InvariantTest::InvariantTest(std::string contract, ContractFactory make)
    : contract_(std::move(contract)), make_(std::move(make)) {}

InvariantTest& InvariantTest::Actors(std::vector<std::string> actors) {
  actors_ = std::move(actors);
  return *this;
}

// Setup steps run in the order added at the start of each sequence; they are neither drawn nor
// shrunk.
InvariantTest& InvariantTest::Setup(Step step) {
  setup_.push_back(std::move(step));
  return *this;
}

// Each entry is equally likely to be drawn, so adding a method twice doubles its share of the
// steps.
InvariantTest& InvariantTest::Operation(std::string method, rc::Gen<code::ArgMap> args) {
  operations_.emplace_back(std::move(method), std::move(args));
  return *this;
}

// Checks run in the order added, and the first one that breaks ends the sequence.
InvariantTest& InvariantTest::Invariant(std::string name, InvariantCheck check) {
  invariants_.emplace_back(std::move(name), std::move(check));
  return *this;
}

// Without this call the seed comes from RapidCheck's configuration, which RC_PARAMS can set.
InvariantTest& InvariantTest::Seed(uint64_t seed) {
  seed_ = seed;
  return *this;
}

InvariantTest& InvariantTest::Sequences(int count) {
  sequences_ = count;
  return *this;
}

// Bounds the drawn steps only; setup steps come on top.
InvariantTest& InvariantTest::MaxSteps(int count) {
  max_steps_ = count;
  return *this;
}

// Used only in the devnode command lines that the script and the report show; the test itself runs
// the factory's contract.
InvariantTest& InvariantTest::Program(std::string path) {
  program_ = std::move(path);
  return *this;
}

InvariantTest& InvariantTest::ScriptPath(std::string path) {
  script_path_ = std::move(path);
  return *this;
}

// Answers nullopt when every check held after every step. On a failure, `statuses` has exactly
// steps_run entries, the breaking step's included. An error status from the contract is no failure
// in itself; only a check decides that.
std::optional<InvariantTest::Failure> InvariantTest::RunSequence(
    const std::vector<Step>& random_steps, std::vector<int64_t>& statuses) const {
  // Declared first, hence destroyed last: the contract may still hold a context that works on this
  // state.
  MemoryState state;
  // Declared before the contract, which may keep a query's context.
  std::vector<std::unique_ptr<MemoryState>> scratch;
  std::unique_ptr<code::Contract> contract = make_();
  if (!contract) {
    throw std::invalid_argument("the invariant test of " + contract_ +
                                " got no contract from its factory: make the factory "
                                "answer a new contract object");
  }
  size_t total = setup_.size() + random_steps.size();
  for (size_t i = 0; i < total; ++i) {
    // With two setup steps, i = 0 and 1 take those and i = 2 takes random_steps[0].
    const Step& step = i < setup_.size() ? setup_[i] : random_steps[i - setup_.size()];
    // Taken before the call so that a check can compare the state on both sides of the step.
    std::map<std::string, std::string> before = state.Dump();
    // Shared: a contract may keep its call's context until its next call.
    auto ctx = std::make_shared<MemoryContext>(state);
    ctx->SetInitiator(step.actor);
    for (const auto& [name, value] : step.args) ctx->SetArg(name, value);
    code::Response response = ctx->Invoke(*contract, step.method);
    statuses.push_back(response.Status);
    After after(state, before, step, response, *contract, scratch);
    for (const auto& [name, check] : invariants_) {
      std::optional<std::string> broken;
      try {
        broken = check(after);
      } catch (const std::exception& e) {
        // A check that throws, say on a number it can't parse, counts as broken, so its sequence
        // is shrunk and reported like any other.
        broken = std::string("the check threw: ") + e.what();
      }
      if (broken) {
        return Failure{i + 1, "invariant \"" + name + "\" broken after step " +
                                  std::to_string(i + 1) + " (" + ScriptLine(contract_, step) +
                                  ", status " + std::to_string(response.Status) + "): " + *broken};
      }
    }
  }
  return std::nullopt;
}

// Misuse throws std::invalid_argument before any sequence runs; a broken invariant comes back in
// the result instead, with ok false.
InvariantResult InvariantTest::Run() const {
  if (actors_.empty()) {
    throw std::invalid_argument("the invariant test of " + contract_ +
                                " has no actors: call Actors({...}) with the accounts that "
                                "make the calls");
  }
  if (operations_.empty()) {
    throw std::invalid_argument("the invariant test of " + contract_ +
                                " has no operations: call Operation(method, arguments) for "
                                "each operation the sequences may call");
  }
  // Builds one object just to try the factory, so a null one is refused here rather than in the
  // middle of a run.
  if (!make_ || !make_()) {
    throw std::invalid_argument("the invariant test of " + contract_ +
                                " got no contract from its factory: make the factory "
                                "answer a new contract object");
  }
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  // A Seed call wins over the configured seed; the number of sequences is replaced in either case.
  if (seed_) params.seed = *seed_;
  params.maxSuccess = sequences_;
  // RapidCheck's size (0 to 100, growing over the run) bounds a sequence's
  // length: scaled to MaxSteps below. The steps themselves are drawn at the
  // full size, since a ranged generator draws from only part of its range
  // at a smaller one (an operation index among three would never reach the
  // third while the size stays under 67).
  params.maxSize = kFullSize;

  const std::vector<std::string> actors = actors_;
  const auto operations = operations_;
  // Draws the operation's index first, since the index decides which argument generator to use,
  // then an actor and the arguments. inRange leaves out its upper end, so the index stays valid.
  rc::Gen<Step> step_gen = rc::gen::mapcat(
      rc::gen::inRange<size_t>(0, operations.size()), [actors, operations](size_t i) {
        return rc::gen::map(
            rc::gen::pair(rc::gen::elementOf(actors), operations[i].second),
            [method = operations[i].first](std::pair<std::string, code::ArgMap> drawn) {
              return Step{std::move(drawn.first), method, std::move(drawn.second)};
            });
      });
  // A run's last sequences get sizes of 99 or 100: both allow MaxSteps.
  const int max_steps = max_steps_;
  // The inner resize fixes the size for the steps, which leaves the outer size to govern the
  // length alone.
  rc::Gen<std::vector<Step>> steps_gen =
      rc::gen::container<std::vector<Step>>(rc::gen::resize(kFullSize, step_gen));
  rc::Gen<std::vector<Step>> sequence_gen = rc::gen::withSize([=](int size) {
    // Rounds size * max_steps / 99 up. With max_steps 6, size 0 gives 0 steps, size 1 gives 1,
    // size 50 gives 4 and size 99 gives 6; size 100 would give 7, which the min below cuts to 6.
    int64_t length = (int64_t{size} * max_steps + kFullSize - 2) / (kFullSize - 1);
    return rc::gen::resize(static_cast<int>(std::min<int64_t>(length, max_steps)), steps_gen);
  });

  // Shrinking keeps a candidate only when it fails too, so the last failing
  // run is the shortest sequence found.
  std::optional<Failure> last;
  std::vector<Step> last_steps;
  std::vector<int64_t> last_statuses;
  auto property = [&] {
    std::vector<Step> steps = *sequence_gen;
    std::vector<int64_t> statuses;
    std::optional<Failure> failure = RunSequence(steps, statuses);
    if (!failure) return;
    // Keeps the steps up to the breaking one: one setup step and five drawn ones that fail at step
    // 3 leave three steps, in line with the three statuses.
    last_steps = setup_;
    last_steps.insert(last_steps.end(), steps.begin(), steps.end());
    last_steps.resize(failure->steps_run);
    last_statuses = std::move(statuses);
    last = std::move(failure);
    // RC_FAIL leaves the property by throwing, so everything to be kept is stored before it.
    RC_FAIL(last->message);
  };
  rc::detail::TestMetadata metadata;
  metadata.id = contract_ + " invariants";
  metadata.description = metadata.id;
  Shrinks shrinks;
  rc::detail::TestResult outcome = rc::detail::checkTestable(property, metadata, params, shrinks);

  InvariantResult result;
  result.seed = params.seed;
  std::ostringstream report;
  if (outcome.is<rc::detail::SuccessResult>()) {
    result.sequences = outcome.get<rc::detail::SuccessResult>().numSuccess;
    report << "invariants of " << contract_ << " held over " << result.sequences
           << " sequences (seed " << result.seed << ")\n";
    result.report = report.str();
    return result;
  }
  result.ok = false;
  // Covers a run that ended without a broken invariant, such as an exception out of the factory;
  // there is no sequence to show then, so no script is written.
  if (!outcome.is<rc::detail::FailureResult>() || !last) {
    std::ostringstream why;
    rc::detail::printResultMessage(outcome, why);
    result.failure = why.str();
    report << "invariant test of " << contract_ << " did not run to the end (seed " << result.seed
           << "): " << result.failure << "\n";
    result.report = report.str();
    return result;
  }
  result.sequences = outcome.get<rc::detail::FailureResult>().numSuccess;
  result.steps = last_steps;
  result.statuses = last_statuses;
  result.failure = last->message;

  std::filesystem::path path = script_path_.empty() ? DefaultScriptPath(contract_, result.seed)
                                                    : std::filesystem::path(script_path_);
  std::string script_error;
  {
    std::ofstream out(path, std::ios::trunc);
    if (out) {
      out << "# Shortest failing sequence of an invariant test of " << contract_ << " (seed "
          << result.seed << ").\n"
          << "# " << OneLine(result.failure) << "\n"
          << "# devnode --contract " << ScriptWord(contract_) << "=" << program_ << " --script "
          << path.string() << "\n";
      for (size_t i = 0; i < result.steps.size(); ++i) {
        // Each call is followed by the status it had in memory, so a replay also checks that the
        // program answers alike.
        out << ScriptLine(contract_, result.steps[i]) << "\n"
            << "expect status=" << result.statuses[i] << "\n";
      }
      // Closing flushes the file, so a late write error shows in the test of `out` below, as does
      // a failed open.
      out.close();
    }
    if (!out) script_error = std::strerror(errno);
  }
  // Made absolute so that the printed replay command works from another folder; stays empty when
  // the write failed.
  if (script_error.empty()) result.script_path = std::filesystem::absolute(path).string();

  report << "invariant test of " << contract_ << " failed: " << result.failure << "\n"
         << "seed " << result.seed;
  if (seed_) {
    report << " (set by the test's Seed call)\n";
  } else {
    report << "; rerun with RC_PARAMS=\"seed=" << result.seed << "\" in the environment, or Seed("
           << result.seed << ")\n";
  }
  report << "shortest failing sequence (" << result.steps.size()
         << (result.steps.size() == 1 ? " step, " : " steps, ") << setup_.size()
         << " of them setup), after " << result.sequences << " passing sequences and "
         << shrinks.accepted() << " shrinks:\n";
  for (size_t i = 0; i < result.steps.size(); ++i) {
    report << "  " << (i + 1) << ". " << ScriptLine(contract_, result.steps[i]) << "  -> status "
           << result.statuses[i] << "\n";
  }
  if (script_error.empty()) {
    report << "devnode script: " << result.script_path << "\n"
           << "replay: devnode --contract " << ScriptWord(contract_) << "=" << program_
           << " --script " << result.script_path << "\n";
  } else {
    // A script that can't be written doesn't hide the finding: the failure and its steps are
    // already in the report.
    report << "could not write the devnode script to " << path.string() << ": " << script_error
           << "; set TARVIK_INVARIANT_DIR to a writable folder or call ScriptPath\n";
  }
  result.report = report.str();
  return result;
}

// Draws the fields in the order listed; when a name appears twice, the later value replaces the
// earlier.
rc::Gen<code::ArgMap> ArgsOf(std::vector<std::pair<std::string, rc::Gen<std::string>>> fields) {
  return rc::gen::exec([fields = std::move(fields)] {
    code::ArgMap args;
    for (const auto& [name, gen] : fields) args[name] = *gen;
    return args;
  });
}

rc::Gen<std::string> NumberText(int64_t lo, int64_t hi) {
  // Both ends are inclusive, but inRange excludes its upper one and gets hi + 1, which would
  // overflow at the largest int64_t.
  if (lo > hi || hi == std::numeric_limits<int64_t>::max()) {
    throw std::invalid_argument("NumberText(" + std::to_string(lo) + ", " + std::to_string(hi) +
                                "): give lo <= hi < 9223372036854775807");
  }
  // RapidCheck's inRange shrinks toward lo; a failing amount reads best as
  // the one nearest zero.
  const int64_t target = lo > 0 ? lo : (hi < 0 ? hi : 0);
  rc::Gen<int64_t> drawn = rc::gen::inRange<int64_t>(lo, hi + 1);
  rc::Gen<int64_t> number = [drawn, target](const rc::Random& random, int size) {
    // Takes only the drawn value and drops inRange's own shrinks; shrinkRecur then offers steps
    // toward target from every number reached.
    return rc::shrinkable::shrinkRecur(drawn(random, size).value(), [target](int64_t n) {
      return rc::shrink::towards<int64_t>(n, target);
    });
  };
  return rc::gen::map(number, [](int64_t n) { return std::to_string(n); });
}

}  // namespace tarvik::testing
