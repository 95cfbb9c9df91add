// Unit tests of the voting contract, each call through its export table as
// the node makes it (MemoryContext::Invoke).
#include "voting.h"

#include <gtest/gtest.h>
#include <tarvik/key_codec.h>
#include <tarvik/testing/invariants.h>
#include <tarvik/testing/memory_context.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace voting {
namespace {

using tarvik::code::Response;
using tarvik::testing::After;
using tarvik::testing::ArgsOf;
using tarvik::testing::MemoryContext;
using tarvik::testing::MemoryState;
using tarvik::testing::Step;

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

// Invariants over random call sequences (the kit's invariant tests): no
// account votes twice on a proposal, and each proposal's tally equals the
// votes cast on it. Proposal names hold the bytes a hand-made key would
// split on. A failure prints the seed and the shortest failing sequence,
// and writes it as a devnode script (see the guide's "Invariant tests").
const std::vector<std::string> kProposals = {"b", "b/2027", std::string("b\0x", 3), "b\xff"};

// VoteKey: where the vote of `voter` on `proposal` is kept (map "v/").
std::string VoteKey(const std::string& proposal, const std::string& voter) {
  return "v/" + tarvik::code::EncodeKey(std::tuple<std::string, std::string>{proposal, voter});
}

std::optional<std::string> NoAccountVotesTwice(const After& after) {
  const Step& step = after.step();
  const std::map<std::string, std::string>& before = after.before();
  std::map<std::string, std::string> now = after.state().Dump();
  bool voted = step.method == "vote" && after.response().Status == 200;
  std::string key = voted ? VoteKey(step.args.at("proposal"), step.actor) : "";
  if (voted && before.count(key)) return step.actor + " voted again";
  // Votes are never changed or taken back, and one call adds at most its own.
  for (const auto& [k, v] : before) {
    if (k.rfind("v/", 0) == 0 && (!now.count(k) || now.at(k) != v)) return "a vote changed";
  }
  for (const auto& [k, v] : now) {
    if (k.rfind("v/", 0) == 0 && !before.count(k) && k != key) return "a vote appeared unasked";
  }
  return std::nullopt;
}

std::optional<std::string> TallyEqualsTheVotesCast(const After& after) {
  for (const std::string& p : kProposals) {
    Response r = after.Query("check", {{"proposal", p}});
    if (r.Status != 200) return "check of " + p + ": " + r.Message;
  }
  return std::nullopt;
}

TEST(VotingInvariantsTest, NoAccountVotesTwiceAndTheTallyEqualsTheVotesCast) {
  tarvik::testing::InvariantTest t("voting", [] { return std::make_unique<Voting>(); });
  t.Actors({"alice", "bob", "carol", "dave", "erin"})
      .Operation("propose", ArgsOf({{"name", rc::gen::elementOf(kProposals)}}))
      .Operation("vote", ArgsOf({{"proposal", rc::gen::elementOf(kProposals)},
                                 {"choice", rc::gen::element<std::string>("yes", "no", "maybe")}}))
      .Invariant("no account votes twice", NoAccountVotesTwice)
      .Invariant("the tally equals the votes cast", TallyEqualsTheVotesCast);
  tarvik::testing::InvariantResult r = t.Run();
  EXPECT_TRUE(r.ok) << r.report;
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
