// Unit tests of the voting contract, each call through its export table as
// the node makes it (MemoryContext::Invoke).
#include "voting.h"

#include <gtest/gtest.h>
#include <tarvik/testing/memory_context.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace voting {
namespace {

using tarvik::code::Response;
using tarvik::testing::MemoryContext;
using tarvik::testing::MemoryState;

class VotingTest : public ::testing::Test {
 protected:
  Response Run(const char* method, const std::string& caller,
               std::map<std::string, std::string> args) {
    MemoryContext ctx(state_);
    ctx.SetInitiator(caller);
    for (auto& [k, v] : args) ctx.SetArg(k, v);
    Response r = ctx.Invoke(voting_, method);
    last_events_ = ctx.events();
    return r;
  }

  MemoryState state_;
  Voting voting_;
  std::vector<tarvik::testing::Event> last_events_;
};

TEST_F(VotingTest, OneVotePerAccountWithAnEvent) {
  ASSERT_EQ(Run("propose", "alice", {{"name", "budget"}}).Status, 200);
  EXPECT_EQ(Run("propose", "bob", {{"name", "budget"}}).Message, "proposal exists: budget");
  ASSERT_EQ(Run("vote", "bob", {{"proposal", "budget"}, {"choice", "yes"}}).Status, 200);
  ASSERT_EQ(last_events_.size(), 1u);
  EXPECT_EQ(last_events_[0].body, R"({"choice":"yes","proposal":"budget","voter":"bob"})");
  EXPECT_EQ(Run("vote", "bob", {{"proposal", "budget"}, {"choice", "no"}}).Message,
            "bob has voted on budget");
  EXPECT_EQ(Run("vote", "bob", {{"proposal", "other"}, {"choice", "no"}}).Message,
            "no such proposal: other");
  EXPECT_EQ(Run("vote", "carol", {{"proposal", "budget"}, {"choice", "maybe"}}).Message,
            "bad choice maybe: vote yes or no");
  EXPECT_EQ(Run("vote", "carol", {{"proposal", "budget"}}).Message, "missing choice");
  EXPECT_EQ(Run("vote", "", {{"proposal", "budget"}, {"choice", "no"}}).Message,
            "missing initiator");
  EXPECT_EQ(Run("tally", "dave", {{"proposal", "budget"}}).Body, R"({"yes":1})");
  EXPECT_EQ(Run("tally", "dave", {{"proposal", "nothing"}}).Body, "{}");
}

TEST_F(VotingTest, TheVoteIsTheCallersNotTheInitiators) {
  ASSERT_EQ(Run("propose", "alice", {{"name", "p"}}).Status, 200);
  MemoryContext ctx(state_);
  ctx.SetInitiator("alice");
  ctx.SetCaller("bob");
  ctx.SetArg("proposal", "p");
  ctx.SetArg("choice", "no");
  ASSERT_EQ(ctx.Invoke(voting_, "vote").Status, 200);
  EXPECT_EQ(Run("vote", "bob", {{"proposal", "p"}, {"choice", "no"}}).Message,
            "bob has voted on p");
  EXPECT_EQ(Run("vote", "alice", {{"proposal", "p"}, {"choice", "no"}}).Status, 200);
}

// Invariants over many calls in a random order: no account votes twice on a
// proposal, and each proposal's tally equals the votes cast on it. Proposal
// names hold the bytes a hand-made key would split on.
TEST_F(VotingTest, NoAccountVotesTwiceAndTheTallyEqualsTheVotesCast) {
  const std::vector<std::string> proposals = {"b", "b/2027", std::string("b\0x", 3), "b\xff"};
  const std::vector<std::string> voters = {"alice", "bob", "carol", "dave", "erin"};
  const std::vector<std::string> choices = {"yes", "no", "maybe"};
  std::set<std::string> open;
  std::set<std::pair<std::string, std::string>> voted;
  std::map<std::string, std::map<std::string, int>> cast;
  std::mt19937 rng(20261217);
  auto pick = [&rng](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng)];
  };
  for (int step = 0; step < 400; ++step) {
    std::string proposal = pick(proposals), voter = pick(voters), choice = pick(choices);
    if (step % 10 == 0) {
      Response r = Run("propose", voter, {{"name", proposal}});
      EXPECT_EQ(r.Status == 200, open.insert(proposal).second) << step << ": " << r.Message;
      continue;
    }
    Response r = Run("vote", voter, {{"proposal", proposal}, {"choice", choice}});
    bool allowed = open.count(proposal) && choice != "maybe" && !voted.count({proposal, voter});
    ASSERT_EQ(r.Status == 200, allowed) << step << ": " << r.Message;
    if (allowed) {
      voted.insert({proposal, voter});
      ++cast[proposal][choice];
    }
  }
  ASSERT_GT(voted.size(), 10u);
  for (const std::string& p : proposals) {
    std::string want;  // {"no":N,"yes":M}, choices in order
    for (const auto& [choice, n] : cast[p]) {
      want += (want.empty() ? "{\"" : ",\"") + choice + "\":" + std::to_string(n);
    }
    EXPECT_EQ(Run("tally", "x", {{"proposal", p}}).Body, want.empty() ? "{}" : want + "}") << p;
    EXPECT_EQ(Run("check", "x", {{"proposal", p}}).Status, 200) << p;
  }
}

TEST_F(VotingTest, CheckThrowsWhenTheTallyDisagrees) {
  ASSERT_EQ(Run("propose", "alice", {{"name", "p"}}).Status, 200);
  ASSERT_EQ(Run("vote", "bob", {{"proposal", "p"}, {"choice", "yes"}}).Status, 200);
  state_.Put(std::string("c/p\0\x01yes", 8), "2");  // a count the votes do not back
  Response r = Run("check", "x", {{"proposal", "p"}});
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Message.rfind("std::logic_error: the tally of p disagrees with its votes\n", 0), 0u)
      << r.Message;
}

}  // namespace
}  // namespace voting
