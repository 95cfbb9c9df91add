// The determinism check with real programs: each kind of mistake a contract
// can make is caught by running the call again in a fresh twin, a
// deterministic call is never flagged, nested calls are answered from the
// first run's record, the first run is the call as it would be unchecked,
// and the two contracts of the project come out as they should.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "confine/confinement.h"
#include "devnode/core/children_for_tests.h"
#include "devnode/core/local_program.h"
#include "devnode/core/native_code_client.h"
#include "devnode/core/proc_watch.h"
#include "devnode/core/twin_variation.h"
#include "devnode/node/dev_node.h"
#include "devnode/node/request_for_tests.h"

namespace tarvik::devnode {
namespace {

// ClockMoved: whether twins run a day ahead here (libfaketime installed,
// and not a sanitizer build).
bool ClockMoved() { return MakeTwinVariation().env.count("FAKETIME") != 0; }

using Args = std::vector<std::pair<std::string, std::string>>;
using Level = Determinism::Level;

std::unique_ptr<DevNode> StartNode(std::vector<ContractProgram> contracts, std::ostream& log,
                                   bool check = true) {
  DevNodeOptions options;
  options.contracts = std::move(contracts);
  if (check) options.check_determinism.mode = CheckSampling::Mode::kAll;
  auto started = DevNode::Start(options, log);
  EXPECT_TRUE(started.ok()) << started.err().text();
  return started.ok() ? std::move(started).value() : nullptr;
}

std::string Show(const CallOutcome& out) {
  if (out.err.failed()) return "error: " + out.err.text();
  if (!out.determinism) return "not checked";
  return std::string(LevelName(out.determinism->level)) + "\n" + out.determinism->difference;
}

// In this order: Counter's first call is one a fresh process makes too, so
// only its second shows the counter kept in the object.
TEST(TwinCheckTest, EachMistakeIsCaughtAndTheSteadyCallPasses) {
  std::ostringstream log;
  auto node = StartNode({{"nd", NONDETERMINISM_CONTRACT_PATH}, {"r", RELAY_CONTRACT_PATH}}, log);
  ASSERT_NE(node, nullptr);
  struct Case {
    const char* method;
    Args args;
    Level level;
    const char* shown;  // in the difference, for a call that differs
  } cases[] = {
      {"Steady", {}, Level::kSame, ""},
      {"Counter", {}, Level::kSame, ""},  // not caught: the twin also counts its first call
      {"Counter", {}, Level::kDiffers, "PutObject counter = 2"},
      {"Clock", {}, Level::kDiffers, "PutObject clock"},
      {"Env", {}, Level::kDiffers, "PutObject tz = UTC-14"},
      {"Random", {}, Level::kDiffers, "PutObject random"},
      {"PointerOrder", {}, Level::kDiffers, "PutObject order"},
      // The twin's nested call asks for another value: it is refused, and
      // that is the difference.
      {"EnvCall", {{"to", "r"}}, Level::kDiffers, "ContractCall r.Put"},
      {"Steady", {}, Level::kSame, ""},
  };
  for (const Case& c : cases) {
    // Without libfaketime (a sanitizer build) the twin's clock is not moved,
    // and whole seconds agree or not by chance.
    if (std::string(c.method) == "Clock" && !ClockMoved()) continue;
    CallOutcome out = node->Call("nd", Request(c.method, c.args));
    ASSERT_TRUE(out.err.ok()) << c.method << ": " << out.err.text();
    ASSERT_TRUE(out.determinism) << c.method;
    Level level = out.determinism->level;
    // Two address layouts give the same bucket order about once in a few
    // hundred draws: PointerOrder has three tries.
    for (int tries = 1; tries < 3 && std::string(c.method) == "PointerOrder" && level != c.level;
         ++tries) {
      out = node->Call("nd", Request(c.method, c.args));
      level = out.determinism->level;
    }
    EXPECT_EQ(level, c.level) << c.method << ": " << Show(out);
    EXPECT_EQ(out.determinism->ok(), c.level != Level::kDiffers);
    EXPECT_NE(out.determinism->difference.find(c.shown), std::string::npos)
        << c.method << ": " << Show(out);
    EXPECT_EQ(out.status, 200) << c.method;
  }
  // The first runs are the calls: their writes, not the twins', are kept.
  EXPECT_EQ(node->state().Get("nd", "counter").value(), "2");
  EXPECT_EQ(node->state().Get("nd", "steady").value(), "2");
  EXPECT_EQ(node->state().Get("r", "tz").value(),
            std::getenv("TZ") == nullptr ? "unset" : std::getenv("TZ"));
}

TEST(TwinCheckTest, TheTwinDiffersFromTheFirstRunInWhatItIsMeantTo) {
  if (!ClockMoved()) GTEST_SKIP() << "the twin's clock is not moved in a sanitizer build";
  std::ostringstream log;
  auto node = StartNode({{"nd", NONDETERMINISM_CONTRACT_PATH}}, log);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->CheckNote().find("TZ=UTC-14, LC_ALL=C, the clock a day ahead"), std::string::npos)
      << node->CheckNote();
  // The clock differs by a day, not by the moment between the runs.
  CallOutcome out = node->Call("nd", Request("Clock"));
  ASSERT_TRUE(out.determinism) << Show(out);
  std::istringstream shown(out.determinism->difference);
  std::vector<long long> clocks;
  for (std::string line; std::getline(shown, line);) {
    if (size_t at = line.find("PutObject clock = "); at != std::string::npos) {
      clocks.push_back(std::stoll(line.substr(at + 18)));
    }
  }
  ASSERT_GE(clocks.size(), 2u) << out.determinism->difference;
  EXPECT_NEAR(clocks[1] - clocks[0], 86400, 5) << out.determinism->difference;
}

TEST(TwinCheckTest, NestedCallsAreAnsweredFromTheFirstRunAndRunOnce) {
  std::ostringstream log;
  auto node = StartNode({{"a", RELAY_CONTRACT_PATH}, {"b", RELAY_CONTRACT_PATH}}, log);
  ASSERT_NE(node, nullptr);
  for (int i = 1; i <= 3; ++i) {
    CallOutcome out =
        node->Call("a", Request("Forward", {{"to", "b"}, {"method", "Incr"}, {"key", "k"}}));
    ASSERT_TRUE(out.determinism) << Show(out);
    EXPECT_EQ(out.determinism->level, Level::kSame) << Show(out);
    EXPECT_EQ(out.body, std::to_string(i));
  }
  EXPECT_EQ(node->state().Get("b", "k").value(), "3");
}

// The twin reads the state as it was before the call: a call that reads
// what it then writes agrees with its twin, whether it succeeds, fails, or
// deletes.
TEST(TwinCheckTest, TheTwinReadsTheStateAsItWasBeforeTheCall) {
  std::ostringstream log;
  auto node = StartNode({{"a", RELAY_CONTRACT_PATH}}, log, /*check=*/false);
  ASSERT_NE(node, nullptr);
  struct Case {
    const char* method;
    Args args;
    int64_t status;
  } cases[] = {
      {"Incr", {{"key", "n"}}, 200},
      {"Incr", {{"key", "n"}}, 200},
      {"Incr", {{"key", "n"}, {"fail", "1"}}, 500},
      {"Put", {{"key", "n"}, {"value", "7"}}, 200},
      {"Incr", {{"key", "n"}}, 200},
  };
  for (const Case& c : cases) {
    CallOutcome unchecked = node->Call("a", Request("Get", {{"key", "n"}}));
    EXPECT_FALSE(unchecked.determinism);  // the node checks no call by itself
    CallOutcome out = node->Call("a", Request(c.method, c.args), DevNode::Check::kAlways);
    EXPECT_EQ(out.status, c.status);
    ASSERT_TRUE(out.determinism) << Show(out);
    EXPECT_EQ(out.determinism->level, Level::kSame) << c.method << ": " << Show(out);
  }
  EXPECT_EQ(node->state().Get("a", "n").value(), "8");
}

// The twin's transfers are checked against the balances as they were
// before the call: a call that pays out all it holds agrees with its twin.
TEST(TwinCheckTest, TheTwinPaysFromTheBalanceBeforeTheCall) {
  std::ostringstream log;
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  options.funds["a"] = code::BigInt(100);
  options.check_determinism.mode = CheckSampling::Mode::kAll;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  CallOutcome out = node.Call("a", Request("Pay", {{"to", "bob"}, {"amount", "100"}}));
  EXPECT_EQ(out.status, 200);
  ASSERT_TRUE(out.determinism) << Show(out);
  EXPECT_EQ(out.determinism->level, Level::kSame) << Show(out);
  EXPECT_EQ(node.Balance("a"), code::BigInt(0));
  EXPECT_EQ(node.Balance("bob"), code::BigInt(100));
}

// A twin that something else kills says nothing about the contract: the
// call stands as its first run made it, and the check says it could not
// run (unchecked: not ok, as a script must not pass a call it did not
// check), not that the call differs.
TEST(TwinCheckTest, ATwinKilledFromOutsideIsNoDifference) {
  std::ostringstream log;
  auto node = StartNode({{"r", RELAY_CONTRACT_PATH}}, log);
  ASSERT_NE(node, nullptr);
  pid_t program = node->ProgramPid("r");
  std::atomic<bool> done{false};
  std::thread killer([&] {
    // The first run's writes are committed before its twin is asked: then
    // the twin is the program's only sibling left to kill.
    while (!done && node->state().Get("r", "slept").value() != "yes") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    while (!done) {
      for (pid_t pid : ChildrenOf(getpid())) {
        if (pid != program) kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  CallOutcome out = node->Call("r", Request("sleep", {{"ms", "300"}}));
  done = true;
  killer.join();
  ASSERT_TRUE(out.err.ok()) << out.err.text();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(node->state().Get("r", "slept").value(), "yes");
  ASSERT_TRUE(out.determinism) << Show(out);
  EXPECT_EQ(out.determinism->level, Level::kUnchecked);
  EXPECT_FALSE(out.determinism->ok());
  EXPECT_EQ(out.determinism->difference,
            "the check could not run: the twin of r was killed by signal 9 (Killed) during the "
            "call\n");
}

// ReadyTwin: the twin devnode keeps ready for the next checked call of the
// one contract `program` serves (a live child of this process that is not
// the program), once it answers Ping.
pid_t ReadyTwin(pid_t program) {
  pid_t twin = 0;
  PollUntil(
      [&] {
        for (pid_t pid : ChildrenOf(getpid())) {
          if (pid == program || StatusNumber(pid, "VmRSS") < 0) continue;  // a zombie
          for (int port : ListeningPorts(pid)) {
            if (NativeCodeClient(port).Ping().ok()) twin = pid;
          }
        }
        return twin != 0;
      },
      std::chrono::seconds(20));
  // devnode's own first Ping of it, a moment later, has been answered too.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return twin;
}

// Other ways a twin cannot check a call: stopped or ended from outside
// while it waits, or started from a program file that has been replaced
// since the program serving the contract was started (a rebuild without
// --watch). Each leaves the call unchecked, never "differs", and the call
// as its first run made it.
TEST(TwinCheckTest, ATwinThatCannotCheckTheCallLeavesItUnchecked) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("twin-unchecked-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "r").string();
  std::filesystem::copy_file(RELAY_CONTRACT_PATH, path);
  std::ostringstream log;
  DevNodeOptions options;
  options.contracts = {{"r", path}};
  options.check_determinism.mode = CheckSampling::Mode::kAll;
  options.call_timeout = std::chrono::seconds(2);
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  pid_t program = node.ProgramPid("r");

  int count = 0;  // of the calls, each an incr of n
  struct Case {
    const char* what;
    std::function<void()> before_the_call;
    const char* why;  // in the check's text
  } cases[] = {
      {"stopped", [&] { kill(ReadyTwin(program), SIGSTOP); },
       "was stopped (a signal or a debugger) during the call"},
      {"terminated",
       [&] {
         pid_t twin = ReadyTwin(program);
         kill(twin, SIGTERM);
         // Ended (a zombie has no memory to show).
         PollUntil([&] { return StatusNumber(twin, "VmRSS") < 0; }, std::chrono::seconds(10));
       },
       "the twin of r "},
      {"file replaced",
       [&] {
         // Written once the next twin has started: a program started
         // while this process holds the new file open for writing would
         // inherit that descriptor, and the file could not be run.
         ReadyTwin(program);
         std::filesystem::copy_file(NONDETERMINISM_CONTRACT_PATH, path + ".new");
         std::filesystem::rename(path + ".new", path);
         // The twin ready now was started from the program's own file and
         // checks this call; the next is started from the new file.
         CallOutcome out = node.Call("r", Request("incr", {{"key", "n"}}));
         ++count;
         ASSERT_TRUE(out.determinism);
         EXPECT_EQ(out.determinism->level, Level::kSame) << Show(out);
       },
       "has changed since the program serving it was started"},
  };
  for (const Case& c : cases) {
    c.before_the_call();
    CallOutcome out = node.Call("r", Request("incr", {{"key", "n"}}));
    ASSERT_TRUE(out.err.ok()) << c.what << ": " << out.err.text();
    EXPECT_EQ(out.status, 200) << c.what;
    EXPECT_EQ(out.body, std::to_string(++count)) << c.what;
    ASSERT_TRUE(out.determinism) << c.what;
    EXPECT_EQ(out.determinism->level, Level::kUnchecked) << c.what << ": " << Show(out);
    EXPECT_NE(out.determinism->difference.find("the check could not run: "), std::string::npos)
        << c.what << ": " << Show(out);
    EXPECT_NE(out.determinism->difference.find(c.why), std::string::npos)
        << c.what << ": " << Show(out);
  }
  std::filesystem::remove_all(dir);
}

// A call that throws is answered with the runtime's report of the
// exception, the same in every process of the same program (no thread id),
// so the twin agrees.
TEST(TwinCheckTest, ACallThatThrowsIsTheSameInATwin) {
  std::ostringstream log;
  auto node = StartNode({{"r", RELAY_CONTRACT_PATH}}, log);
  ASSERT_NE(node, nullptr);
  for (int i = 0; i < 2; ++i) {
    CallOutcome out = node->Call("r", Request("sleep", {}));  // no ms: stoll throws
    ASSERT_TRUE(out.err.ok()) << out.err.text();
    EXPECT_EQ(out.status, 500);
    EXPECT_NE(out.message.find("std::invalid_argument: stoll"), std::string::npos) << out.message;
    ASSERT_TRUE(out.determinism);
    EXPECT_EQ(out.determinism->level, Level::kSame) << Show(out);
  }
}

TEST(TwinCheckTest, CertificatePassesOverRandomCalls) {
  std::ostringstream log;
  auto node = StartNode({{"certificate", CERTIFICATE_CONTRACT_PATH}}, log);
  ASSERT_NE(node, nullptr);
  uint64_t seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 random(seed);
  auto pick = [&random](int n) { return static_cast<int>(random() % n); };
  const char* owners[] = {"alice", "bob", "carol"};
  int saved = 0;
  // A sanitizer build starts each twin several times slower: fewer calls
  // keep the test within its time limit there.
  const int calls = confine::Unavailable() == nullptr ? 1000 : 150;
  for (int i = 0; i < calls; ++i) {
    std::string owner = owners[pick(3)];
    std::string hash = std::to_string(pick(40));
    InvokeRequest request =
        pick(2) == 0 ? Request("save", {{"owner", owner},
                                        {"filehash", hash},
                                        {"timestamp", std::to_string(1765800000 + pick(100000))}})
                     : Request("query", {{"owner", owner}, {"filehash", hash}});
    CallOutcome out = node->Call("certificate", request);
    ASSERT_TRUE(out.determinism) << "seed " << seed << ", call " << i << ": " << Show(out);
    ASSERT_EQ(out.determinism->level, Level::kSame)
        << "seed " << seed << ", call " << i << ": " << Show(out);
    saved += request.method == "save" && out.status == 200;
  }
  EXPECT_GT(saved, 0);
}

// points writes every balance its process has cached: its state changes
// agree with a fresh twin's, its write set does not.
TEST(TwinCheckTest, PointsWarnsAndNeverDiffers) {
  std::ostringstream log;
  auto node = StartNode({{"points", POINTS_CONTRACT_PATH}}, log);
  ASSERT_NE(node, nullptr);
  std::vector<InvokeRequest> calls = {
      Request("initialize", {{"initSupply", "1000"}}),
      Request("invoke", {{"action", "transfer"}, {"to", "bob"}, {"amount", "250"}}),
      Request("invoke", {{"action", "transfer"}, {"to", "carol"}, {"amount", "5"}}),
      Request("invoke", {{"action", "balanceOf"}, {"owner", "bob"}}),
  };
  int warnings = 0;
  for (const InvokeRequest& request : calls) {
    CallOutcome out = node->Call("points", request);
    ASSERT_TRUE(out.determinism) << Show(out);
    EXPECT_TRUE(out.determinism->ok()) << Show(out);
    warnings += out.determinism->level == Level::kWarning;
  }
  EXPECT_GT(warnings, 0);
}

// Without libfaketime the twin runs on the real clock, and the start line
// says why.
TEST(TwinVariationTest, WithoutTheClockLibraryTheClockIsNotMovedAndItSaysSo) {
  TwinVariation v = MakeTwinVariation("/nonexistent/libfaketime.so.1");
  EXPECT_EQ(v.env.count("LD_PRELOAD"), 0u);
  EXPECT_EQ(v.env.count("FAKETIME"), 0u);
  EXPECT_TRUE(v.preload.empty());
  // A sanitizer build preloads nothing, and says why instead.
  EXPECT_NE(v.summary.find(confine::Unavailable() == nullptr
                               ? "the clock as it is (/nonexistent/libfaketime.so.1 not found: "
                                 "install libfaketime for a clock difference)"
                               : "the clock as it is (a sanitizer build: nothing is preloaded "
                                 "ahead of its run-time)"),
            std::string::npos)
      << v.summary;
  EXPECT_EQ(MakeTwinVariation().env.count("FAKETIME"), ClockMoved() ? 1u : 0u);
}

TEST(CheckSamplingTest, ParsesWhatItDocumentsAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    CheckSampling::Mode mode;
    std::vector<bool> first_six;  // for the modes that do not draw
  } cases[] = {
      {"", true, CheckSampling::Mode::kAll, {true, true, true, true, true, true}},
      {"every:1", true, CheckSampling::Mode::kAll, {true, true, true, true, true, true}},
      {"every:3", true, CheckSampling::Mode::kEvery, {true, false, false, true, false, false}},
      {"share:0.5", true, CheckSampling::Mode::kShare, {}},
      {"share:1:7", true, CheckSampling::Mode::kShare, {true, true, true, true, true, true}},
      {"every:0", false, {}, {}},
      {"every:", false, {}, {}},
      {"every:-2", false, {}, {}},
      {"share:0", false, {}, {}},
      {"share:1.5", false, {}, {}},
      {"share:x", false, {}, {}},
      {"share:0.5:", false, {}, {}},
      {"some", false, {}, {}},
  };
  for (const Case& c : cases) {
    auto parsed = CheckSampling::Parse(c.text, 42);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(parsed.err().text().find("want nothing (every call), every:N"), std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed->mode, c.mode) << c.text;
    Sampler sampler(*parsed);
    for (size_t i = 0; i < c.first_six.size(); ++i) {
      EXPECT_EQ(sampler.Next(), c.first_six[i]) << c.text << " call " << i + 1;
    }
  }
  // A share is drawn from its seed, printed so a run can be repeated.
  auto share = CheckSampling::Parse("share:0.25", 42);
  EXPECT_NE(share->Describe().find("seed 42 (share:0.25:42 repeats it)"), std::string::npos)
      << share->Describe();
  Sampler a(*share), b(*CheckSampling::Parse("share:0.25:42", 1));
  int checked = 0;
  for (int i = 0; i < 400; ++i) {
    bool next = a.Next();
    EXPECT_EQ(next, b.Next());
    checked += next;
  }
  EXPECT_GT(checked, 50);
  EXPECT_LT(checked, 150);
}

}  // namespace
}  // namespace tarvik::devnode
