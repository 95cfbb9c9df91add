// The points-contract program end to end: started as a child process against
// the node core and driven over gRPC as the node drives it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "contracts/points/erc20.h"
#include "devnode/node/program_fixture.h"
#include "tarvik/testing/memory_context.h"

namespace tarvik::contracts::points {
namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

constexpr char kContract[] = "points";

std::string Bal(std::string_view account) {
  std::string k = "MbalanceOf";
  k += '\0';
  k += account;
  return k;
}

class PointsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test does not ping; the program must outlive it.
    code::Err e =
        program_.Start(POINTS_CONTRACT_PATH, kContract, {.env = {{"TARVIK_PING_TIMEOUT", "300"}}});
    ASSERT_TRUE(e.ok()) << e.text();
  }

  void TearDown() override {
    if (!program_.started()) return;
    // Standard error holds only the program's own stop lines, and the lines
    // a test said to expect.
    code::Err e = program_.Stop(expected_lines_);
    EXPECT_TRUE(e.ok()) << e.text();
  }

  devnode::InvokeResult Invoke(std::string method, std::string initiator, Args args,
                               devnode::Invoker::Turn turn = devnode::Invoker::Turn::kQueued) {
    return program_.Invoke(std::move(method), std::move(initiator), std::move(args), turn);
  }

  // Expect: the call reached the program and it answered (status, message, body).
  void Expect(const devnode::InvokeResult& r, int status, std::string_view message,
              std::string_view body, std::string_view what) {
    ASSERT_TRUE(r.err.ok()) << what << ": " << r.err.text();
    EXPECT_EQ(r.response.status(), status) << what;
    EXPECT_EQ(r.response.message(), message) << what;
    EXPECT_EQ(r.response.body(), body) << what;
  }

  std::optional<std::string> Stored(std::string_view key) { return program_.Stored(key); }

  devnode::ProgramFixture program_;
  devnode::NodeService& node_ = program_.node();  // for its scripted failures
  std::vector<std::string> expected_lines_;       // texts of further stderr lines
};

TEST_F(PointsProgramTest, EntryPointsAndActionsByMethodName) {
  const std::string big = "12345678901234567890123456789012345678901234567890";
  Expect(Invoke("initialize", "alice", {{"initSupply", big}}), 200, "", "", "initialize");
  EXPECT_EQ(Stored("ItotalSupply"), big);
  EXPECT_EQ(Stored(Bal("alice")), big);

  Expect(Invoke("invoke", "alice", {{"action", "transfer"}, {"to", "bob"}, {"amount", "007"}}), 200,
         "", "", "invoke transfer");
  EXPECT_EQ(Stored(Bal("bob")), "7");
  Expect(Invoke("query", "x", {{"action", "balanceOf"}, {"address", "alice"}}), 200, "",
         "12345678901234567890123456789012345678901234567883", "query balanceOf");

  // The actions reached by their own names bind to their own call and commit.
  Expect(Invoke("transfer", "bob", {{"to", "carol"}, {"amount", "2"}}), 200, "", "",
         "transfer by name");
  EXPECT_EQ(Stored(Bal("bob")), "5");
  EXPECT_EQ(Stored(Bal("carol")), "2");
  Expect(Invoke("approve", "bob", {{"spender", "dave"}, {"amount", "-3"}}), 200, "", "",
         "approve by name");
  Expect(Invoke("allowance", "x", {{"owner", "bob"}, {"spender", "dave"}}), 200, "", "-3",
         "allowance by name");
  Expect(Invoke("balance", "x", {{"address", "carol"}}), 200, "", "2", "balance by name");
  Expect(Invoke("totalSupply", "x", {}), 200, "", big, "totalSupply by name");

  Expect(Invoke("invoke", "alice", {{"action", "balanceOf"}}), 500, "bad action balanceOf", "",
         "bad action");
  Expect(Invoke("invoke", "alice", {}), 500, "missing action", "", "missing action");
  Expect(Invoke("balanceOf", "x", {{"address", "carol"}}), 500, "bad method balanceOf", "",
         "internal names are not methods");
}

// An action that is not valid UTF-8 makes a "bad action " message that no
// wire text field can carry: the report fails and is logged, the node gets
// no output, and the program goes on serving.
TEST_F(PointsProgramTest, ActionThatIsNotUtf8LeavesTheCallWithoutOutput) {
  expected_lines_ = {"Setoutput error:"};
  Expect(Invoke("initialize", "alice", {{"initSupply", "10"}}), 200, "", "", "initialize");
  devnode::InvokeResult r = Invoke("invoke", "alice",
                                   {{"action",
                                     "tr\xff"
                                     "ansfer"},
                                    {"to", "bob"},
                                    {"amount", "1"}});
  EXPECT_EQ(r.err.text(), "no output");
  EXPECT_EQ(Stored(Bal("alice")), "10");
  EXPECT_FALSE(Stored(Bal("bob")).has_value());
  Expect(Invoke("query", "x", {{"action", "balanceOf"}, {"address", "alice"}}), 200, "", "10",
         "served again");
}

TEST_F(PointsProgramTest, NodeFailuresFailTheCallAndKeepState) {
  Expect(Invoke("Initialize", "alice", {{"initSupply", "100"}}), 200, "", "", "initialize");

  // A read that fails on the way is not "no balance": nothing is zeroed.
  node_.FailNext("GetObject", code::RpcCode::kUnavailable, "node restarting");
  Expect(Invoke("Invoke", "alice", {{"action", "transfer"}, {"to", "bob"}, {"amount", "1"}}), 500,
         "rpc error: code = Unavailable desc = node restarting", "", "read failure");
  EXPECT_EQ(Stored(Bal("alice")), "100");
  EXPECT_EQ(Stored("ItotalSupply"), "100");

  node_.FailNext("PutObject", code::RpcCode::kInternal, "disk full");
  Expect(Invoke("Invoke", "alice", {{"action", "transfer"}, {"to", "bob"}, {"amount", "1"}}), 500,
         "rpc error: code = Internal desc = disk full", "", "commit failure");
  EXPECT_EQ(Stored(Bal("alice")), "100");
  EXPECT_FALSE(Stored(Bal("bob")).has_value());

  Expect(Invoke("Invoke", "alice", {{"action", "transfer"}, {"to", "bob"}, {"amount", "1"}}), 200,
         "", "", "served again");
  EXPECT_EQ(Stored(Bal("alice")), "99");
  EXPECT_EQ(Stored(Bal("bob")), "1");
}

// Many transfers sent at once between a few accounts, with queries that
// overlap them inside the program: no update is lost.
TEST_F(PointsProgramTest, ParallelTransfersMatchASequentialReplay) {
  const std::vector<std::string> accounts = {"alice", "bob", "carol"};
  struct Transfer {
    std::string from, to, amount;
  };
  // Every account holds at least 300 before the parallel part, and no account
  // can send more than 300 in it, so every transfer succeeds in any order.
  const std::vector<Transfer> setup = {{"alice", "bob", "300"}, {"alice", "carol", "300"}};
  constexpr int kThreads = 4;
  constexpr int kEach = 15;
  std::vector<std::vector<Transfer>> work(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string& from = accounts[(t + i) % 3];
      const std::string& to = i % 7 == 3 ? from : accounts[(t + i + 1 + i % 2) % 3];
      work[t].push_back({from, to, std::to_string(1 + (t * 7 + i) % 5)});
    }
  }

  Expect(Invoke("initialize", "alice", {{"initSupply", "1000"}}), 200, "", "", "initialize");
  for (const Transfer& tr : setup) {
    Expect(
        Invoke("invoke", tr.from, {{"action", "transfer"}, {"to", tr.to}, {"amount", tr.amount}}),
        200, "", "", "setup");
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, &work, t] {
      for (const Transfer& tr : work[t]) {
        devnode::InvokeResult r = Invoke(
            "invoke", tr.from, {{"action", "transfer"}, {"to", tr.to}, {"amount", tr.amount}});
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(r.response.status(), 200) << r.response.message();
      }
    });
  }
  // Queries not queued behind the transfers: they meet them at the
  // contract's own lock.
  for (int q = 0; q < 2; ++q) {
    threads.emplace_back([this] {
      for (int i = 0; i < 10; ++i) {
        devnode::InvokeResult r =
            Invoke("query", "x", {{"action", "totalSupply"}}, devnode::Invoker::Turn::kNested);
        EXPECT_TRUE(r.err.ok()) << r.err.text();
        EXPECT_EQ(r.response.status(), 200) << r.response.message();
        EXPECT_EQ(r.response.body(), "1000");
      }
    });
  }
  for (auto& th : threads) th.join();

  // The same transfers, one after another, in process.
  testing::MemoryState replay_state;
  std::unique_ptr<erc20> replay = newERC20();
  auto run = [&](const std::string& caller, const std::map<std::string, std::string>& args,
                 bool init) {
    testing::MemoryContext ctx(replay_state);
    ctx.SetInitiator(caller);
    for (const auto& [k, v] : args) ctx.SetArg(k, v);
    code::Response r = init ? replay->Initialize(ctx) : replay->Invoke(ctx);
    ctx.Finish(r);
    ASSERT_EQ(r.Status, 200) << r.Message;
  };
  run("alice", {{"initSupply", "1000"}}, true);
  for (const Transfer& tr : setup) {
    run(tr.from, {{"action", "transfer"}, {"to", tr.to}, {"amount", tr.amount}}, false);
  }
  for (const auto& list : work) {
    for (const Transfer& tr : list) {
      run(tr.from, {{"action", "transfer"}, {"to", tr.to}, {"amount", tr.amount}}, false);
    }
  }

  code::BigInt sum;
  for (const std::string& account : accounts) {
    std::optional<std::string> stored = Stored(Bal(account));
    ASSERT_TRUE(stored.has_value()) << account;
    EXPECT_EQ(stored, replay_state.Get(Bal(account))) << account;
    std::optional<code::BigInt> n = code::BigInt::Parse(*stored);
    ASSERT_TRUE(n.has_value()) << account;
    sum += *n;
  }
  EXPECT_EQ(sum, 1000);
  EXPECT_EQ(Stored("ItotalSupply"), "1000");
}

}  // namespace
}  // namespace tarvik::contracts::points
