// The invariant kit on a contract with a planted fault: it must find the
// fault, shrink to the two steps that show it, rerun the same sequence from
// the seed, and write a script that devnode reads and replays.
#include "tarvik/testing/invariants.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devnode/shell/script.h"
#include "testing/testdata/broken_counter.h"

namespace tarvik::testing {
namespace {

using testdata::BrokenCounter;

const std::vector<std::string> kNames = {"a", "b", "c"};

// Sum: the counters' sum and the total as the state holds them.
std::optional<std::string> TotalIsTheSum(const After& after) {
  int64_t sum = 0;
  for (const auto& [key, value] : after.state().Range("n/", "n0", 1000)) sum += std::stoll(value);
  int64_t total = std::stoll(after.state().Get("total").value_or("0"));
  if (sum == total) return std::nullopt;
  return "the counters sum to " + std::to_string(sum) + " but the total is " +
         std::to_string(total);
}

InvariantTest CounterTest(const std::filesystem::path& script) {
  InvariantTest t("counter", [] { return std::make_unique<BrokenCounter>(); });
  t.Actors({"alice", "bob"});
  auto args = ArgsOf({{"name", rc::gen::elementOf(kNames)}, {"by", NumberText(1, 20)}});
  t.Operation("inc", args).Operation("dec", args);
  t.Invariant("the total is the sum of the counters", TotalIsTheSum);
  t.ScriptPath(script.string());
  return t;
}

class InvariantsTest : public ::testing::Test {
 protected:
  std::filesystem::path dir_ =
      std::filesystem::path(::testing::TempDir()) / ("invariants-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(InvariantsTest, FindsShrinksAndReportsTheFault) {
  InvariantResult r = CounterTest(dir_ / "counter.devnode").Seed(7).Run();
  ASSERT_FALSE(r.ok) << r.report;
  EXPECT_EQ(r.seed, 7u);
  // The shortest sequence that shows the fault: the counter must exist, and
  // the decrement must overshoot it. Shrinking brings `by` to its least.
  ASSERT_EQ(r.steps.size(), 2u) << r.report;
  EXPECT_EQ(r.steps[0].method, "inc");
  EXPECT_EQ(r.steps[1].method, "dec");
  EXPECT_EQ(r.steps[0].args.at("name"), r.steps[1].args.at("name"));
  EXPECT_EQ(r.steps[0].args.at("by"), "1");
  EXPECT_EQ(r.steps[1].args.at("by"), "2");
  EXPECT_EQ(r.statuses, (std::vector<int64_t>{200, 200}));
  EXPECT_EQ(
      r.failure.rfind("invariant \"the total is the sum of the counters\" broken after step 2 "
                      "(call counter dec ",
                      0),
      0u)
      << r.failure;
  EXPECT_NE(r.failure.find("): the counters sum to 0 but the total is -1"), std::string::npos)
      << r.failure;
  for (const std::string& part :
       {std::string("seed 7 (set by the test's Seed call)"), std::string("1. call counter inc "),
        std::string("2. call counter dec "), "devnode script: " + r.script_path}) {
    EXPECT_NE(r.report.find(part), std::string::npos) << part << "\n" << r.report;
  }
  EXPECT_EQ(r.script_path, std::filesystem::absolute(dir_ / "counter.devnode").string());

  // The same seed draws the same sequences, so it finds and shrinks to the
  // same one.
  InvariantResult again = CounterTest(dir_ / "again.devnode").Seed(7).Run();
  EXPECT_EQ(again.steps, r.steps);
  EXPECT_EQ(again.failure, r.failure);
}

// The script: comments, then per step a call line and the status it
// answered, each line as devnode's reader takes it.
TEST_F(InvariantsTest, TheScriptParsesAsTheStepsAndTheirStatuses) {
  InvariantResult r = CounterTest(dir_ / "counter.devnode").Seed(11).Run();
  ASSERT_FALSE(r.ok) << r.report;
  std::istringstream script(ReadFile(r.script_path));
  std::vector<devnode::Command> commands;
  for (std::string line; std::getline(script, line);) {
    code::Result<std::optional<devnode::Command>> parsed = devnode::ParseLine(line);
    ASSERT_TRUE(parsed.ok()) << line << ": " << parsed.err().text();
    if (parsed->has_value()) commands.push_back(**parsed);
  }
  ASSERT_EQ(commands.size(), 2 * r.steps.size());
  for (size_t i = 0; i < r.steps.size(); ++i) {
    const devnode::Command& call = commands[2 * i];
    EXPECT_EQ(call.verb, "call");
    EXPECT_EQ(call.words, (std::vector<std::string>{"counter", r.steps[i].method}));
    EXPECT_EQ(code::ArgMap(call.args.begin(), call.args.end()), r.steps[i].args);
    EXPECT_EQ(call.options.at("as"), r.steps[i].actor);
    const devnode::Command& expect = commands[2 * i + 1];
    EXPECT_EQ(expect.verb, "expect");
    EXPECT_EQ(expect.args, (std::vector<std::pair<std::string, std::string>>{
                               {"status", std::to_string(r.statuses[i])}}));
  }
}

// Words a careless author's generator may draw: blanks, quotes, '=', '#',
// control and non-ASCII bytes, a leading "--", the empty text. Each must
// read back as itself.
TEST(ScriptLineTest, EveryWordReadsBackAsWritten) {
  const std::vector<std::string> texts = {"plain",
                                          "two words",
                                          "say \"hi\"",
                                          "a=b",
                                          "#x",
                                          "back\\slash",
                                          std::string("nul\0byte", 8),
                                          "\xff\x01\n",
                                          "--as",
                                          "",
                                          "-1"};
  for (const std::string& text : texts) {
    Step step{text, text.empty() ? "m" : text, {{"k", text}, {"n" + text, "v"}}};
    std::string line = ScriptLine(text.empty() ? "c" : text, step);
    code::Result<std::optional<devnode::Command>> parsed = devnode::ParseLine(line);
    ASSERT_TRUE(parsed.ok() && parsed->has_value()) << line;
    const devnode::Command& cmd = **parsed;
    EXPECT_EQ(cmd.verb, "call") << line;
    EXPECT_EQ(cmd.words, (std::vector<std::string>{text.empty() ? "c" : text, step.method}))
        << line;
    EXPECT_EQ(code::ArgMap(cmd.args.begin(), cmd.args.end()), step.args) << line;
    EXPECT_EQ(cmd.options.at("as"), text) << line;
  }
}

TEST_F(InvariantsTest, HoldingInvariantsPassEverySequence) {
  // Without dec the fault cannot show. A query sees the state as it is.
  InvariantTest t("counter", [] { return std::make_unique<BrokenCounter>(); });
  t.Actors({"alice"}).Sequences(30).Seed(3).ScriptPath((dir_ / "never.devnode").string());
  t.Operation("inc", ArgsOf({{"name", rc::gen::elementOf(kNames)}, {"by", NumberText(1, 5)}}));
  t.Invariant("the total is the sum of the counters", TotalIsTheSum);
  t.Invariant("a query sees the state and leaves it",
              [](const After& a) -> std::optional<std::string> {
                auto before = a.state().Dump();
                code::Response r = a.Query("dec", {{"name", "a"}, {"by", "1"}});
                if (a.state().Dump() != before) return "the query changed the state";
                bool exists = a.state().Get("n/a").has_value();
                if ((r.Status == 200) != exists)
                  return "the query answered " + std::to_string(r.Status);
                return std::nullopt;
              });
  InvariantResult r = t.Run();
  EXPECT_TRUE(r.ok) << r.report;
  EXPECT_EQ(r.sequences, 30);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.devnode"));
}

// Every operation is drawn, the last of many too, and with arguments from
// the whole of their ranges; no sequence is longer than MaxSteps, and some
// reach it.
TEST_F(InvariantsTest, DrawsEveryOperationAndKeepsToMaxSteps) {
  std::set<std::string> methods;
  std::set<std::string> bys;
  size_t steps = 0, longest = 0;
  InvariantTest t("counter", [] { return std::make_unique<BrokenCounter>(); });
  t.Actors({"alice"}).Sequences(100).MaxSteps(6).Seed(1);
  t.ScriptPath((dir_ / "never.devnode").string());
  t.Setup({"alice", "initialize", {}});
  for (const char* m : {"m1", "m2", "m3", "m4", "m5"}) {
    t.Operation(m, ArgsOf({{"by", NumberText(1, 3)}}));
  }
  t.Invariant("records", [&](const After& a) -> std::optional<std::string> {
    steps = a.step().method == "initialize" ? 0 : steps + 1;
    longest = std::max(longest, steps);
    if (steps > 0) {
      methods.insert(a.step().method);
      bys.insert(a.step().args.at("by"));
    }
    return std::nullopt;
  });
  ASSERT_TRUE(t.Run().ok);
  EXPECT_EQ(methods, (std::set<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(bys, (std::set<std::string>{"1", "2", "3"}));
  EXPECT_EQ(longest, 6u);
}

// A number that fails whatever it is shrinks to the one of its range
// nearest zero, so a shrunk sequence shows the plainest amounts.
TEST(NumberTextTest, ShrinksTowardZeroWithinTheRange) {
  struct Case {
    int64_t lo, hi;
    std::string shrunk;
  };
  for (const Case& c :
       {Case{-1000, 1000, "0"}, Case{5, 9, "5"}, Case{-9, -5, "-5"}, Case{-3, -3, "-3"}}) {
    std::string last;
    rc::Gen<std::string> gen = NumberText(c.lo, c.hi);
    rc::detail::TestParams params;
    params.seed = 1;
    auto result = rc::detail::checkProperty(rc::detail::toProperty([&] {
                                              last = *gen;
                                              RC_FAIL("any");
                                            }),
                                            rc::detail::TestMetadata(), params);
    ASSERT_TRUE(result.is<rc::detail::FailureResult>());
    EXPECT_EQ(last, c.shrunk) << c.lo << ".." << c.hi;
  }
  EXPECT_THROW(NumberText(2, 1), std::invalid_argument);
  EXPECT_THROW(NumberText(0, std::numeric_limits<int64_t>::max()), std::invalid_argument);
}

TEST(InvariantTestMisuse, SaysWhatIsMissing) {
  InvariantTest none("counter", [] { return std::make_unique<BrokenCounter>(); });
  EXPECT_THROW(
      {
        try {
          none.Run();
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(),
                       "the invariant test of counter has no actors: call Actors({...}) with "
                       "the accounts that make the calls");
          throw;
        }
      },
      std::invalid_argument);
  none.Actors({"alice"});
  EXPECT_THROW(none.Run(), std::invalid_argument);
  InvariantTest null_factory("counter", [] { return std::unique_ptr<code::Contract>(); });
  null_factory.Actors({"alice"}).Operation("inc", ArgsOf({}));
  EXPECT_THROW(null_factory.Run(), std::invalid_argument);
}

// Replay: the written script run through devnode against the program
// reproduces the calls with the statuses the in-memory run answered, and
// leaves the same broken total.
TEST_F(InvariantsTest, DevnodeReplaysTheScriptAgainstTheProgram) {
  InvariantResult r =
      CounterTest(dir_ / "replay.devnode").Program(BROKEN_COUNTER_PATH).Seed(5).Run();
  ASSERT_FALSE(r.ok) << r.report;
  std::string command = std::string(DEVNODE_PATH) + " --contract counter=" + BROKEN_COUNTER_PATH +
                        " -q --script " + r.script_path + " -c 'get counter total' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("every command ran as expected"), std::string::npos) << out;
  EXPECT_NE(out.find("total = -1"), std::string::npos) << out;
}

}  // namespace
}  // namespace tarvik::testing
