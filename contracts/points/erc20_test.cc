/*
 * Exercises the token contract against an in-memory state, comparing the response, the stored
 * entries and often the number of reads or writes. Calls go mostly through RunCall, which looks
 * the operation up in the export table, runs it on a fresh context and lets the context apply its
 * writes to the state. Tests on the fixture keep one contract across several calls, which shows
 * what the contract remembers and what it reloads; the tables of cases build a new contract and
 * state per case. Failures of the store are scripted on the context just before the operation
 * runs.
 */
#include "contracts/points/erc20.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tarvik/testing/memory_context.h"

namespace tarvik::code {
// Readable failures: a Response as its three fields.
void PrintTo(const Response& r, std::ostream* os) {
  *os << "{" << r.Status << ", \"" << r.Message << "\", \"" << r.Body << "\"}";
}
}  // namespace tarvik::code

namespace tarvik::contracts::points {
namespace {

using code::Err;
using code::Response;
using code::RpcCode;
using testing::MemoryContext;
using testing::MemoryState;

// The state key of the scalar the contract obtains with Int("totalSupply"): an "I" before the
// name. Map entries begin with "M" instead.
const std::string kSupply = "ItotalSupply";

// Spelled out here rather than taken from the store, so a change of the key layout shows up as a
// failing test. Bal("a") is twelve bytes: the ten of "MbalanceOf", a zero byte and "a".
std::string Bal(std::string_view account) {
  std::string k = "MbalanceOf";
  // Appended as a character because a zero byte inside the literal would end it when the string is
  // built from it.
  k += '\0';
  k += account;
  return k;
}

// The part after the zero byte has to match what AllowanceKey builds in the contract: owner,
// underscore, spender. Swapping the two arguments names a different entry.
std::string Allow(std::string_view owner, std::string_view spender) {
  std::string k = "Mallowance";
  k += '\0';
  k += owner;
  k += '_';
  k += spender;
  return k;
}

// Uses the same helper as the contract's own failures, so a case only has to spell out the
// message.
Response Fail(std::string message) { return code::Errors(std::move(message)); }

// Call: one call of an exported operation, as the runner makes it.
struct Call {
  std::string op;  // export name: "Invoke", "Query", "Transfer", ...
  // Set as the initiator of the context; the contract reads it back through Caller(), as payer,
  // owner or spender depending on the action.
  std::string caller;
  code::ArgMap args;
};

// RunCall: runs `call` on `contract` with a fresh context over `state`, lets
// `prepare` script the context first, and finishes the call (applying its
// writes when it succeeded). `puts`, when given, receives the number of
// PutObject calls the operation made: the context drops the writes of a
// failed call, so only the count shows whether a failure still committed.
Response RunCall(erc20& contract, MemoryState& state, const Call& call,
                 const std::function<void(MemoryContext&)>& prepare = {}, int* puts = nullptr) {
  MemoryContext ctx(state);
  ctx.SetInitiator(call.caller);
  for (const auto& [name, value] : call.args) ctx.SetArg(name, value);
  // Runs after caller and arguments are set and before the operation starts, so a scripted failure
  // hits the operation's own reads or writes.
  if (prepare) prepare(ctx);
  // Going through the export table instead of calling the member tests the table as well. An
  // unknown name is recorded as a test failure, and the empty response lets the remaining checks
  // run.
  const code::Operation* op = contract.exports().Find(call.op);
  if (op == nullptr || !op->callable()) {
    ADD_FAILURE() << "no callable export " << call.op;
    return {};
  }
  Response r = op->invoke(contract, ctx);
  // Taken before Finish, so the number covers what the operation itself did.
  if (puts != nullptr) *puts = ctx.calls("PutObject");
  ctx.Finish(r);
  return r;
}

using State = std::map<std::string, std::string>;

// Holds one contract and one state for the length of a test, so numbers the contract keeps from
// one call are still there in the next. GoogleTest creates a new fixture for each test, so nothing
// carries over between tests.
class Erc20Test : public ::testing::Test {
 protected:
  Response Do(const Call& call, const std::function<void(MemoryContext&)>& prepare = {}) {
    return RunCall(*contract_, state_, call, prepare);
  }

  MemoryState state_;
  std::unique_ptr<erc20> contract_ = newERC20();
};

TEST_F(Erc20Test, ExportsEveryOperationAndNoInternalOne) {
  for (const char* name : {"Initialize", "Invoke", "Query", "Transfer", "TransferFrom", "Approve",
                           "Allowance", "Balance", "TotalSupply"}) {
    EXPECT_EQ(contract_->exports().Classify(name), code::Exports::Lookup::kFound) << name;
  }
  // Near misses: "transfer" is the private helper and differs from an export only in case,
  // "BalanceOf" is an action name with a capital although the export is called Balance, and
  // "SetContext" and "Commit" are methods of the store. None of them may be reachable as an
  // operation.
  for (const char* name : {"transfer", "BalanceOf", "SetContext", "Commit"}) {
    EXPECT_EQ(contract_->exports().Classify(name), code::Exports::Lookup::kMissing) << name;
  }
}

// Covers which texts count as a supply and what a refusal leaves behind. A plus sign and leading
// zeros are accepted but do not reach the state, where "+100" is stored as "100"; an exponent or a
// leading blank makes the text no number at all.
TEST_F(Erc20Test, InitializeChecksBeforeBindingTheStore) {
  const struct {
    const char* name;
    std::optional<std::string> supply;
    Response want;
    State want_state;
  } cases[] = {
      {"plus sign", "+100", code::OK(""), {{kSupply, "100"}, {Bal("alice"), "100"}}},
      {"beyond 64 bits",
       "000123456789012345678901234567890123456789",
       code::OK(""),
       {{kSupply, "123456789012345678901234567890123456789"},
        {Bal("alice"), "123456789012345678901234567890123456789"}}},
      {"zero", "0", Fail("amount must bigger than 0"), {}},
      {"negative", "-5", Fail("amount must bigger than 0"), {}},
      {"exponent", "1e6", Fail("bad initSupply number"), {}},
      {"leading blank", " 100", Fail("bad initSupply number"), {}},
      {"empty", "", Fail("missing initSupply"), {}},
      {"absent", std::nullopt, Fail("missing initSupply"), {}},
  };
  for (const auto& tc : cases) {
    MemoryState state;
    std::unique_ptr<erc20> contract = newERC20();
    code::ArgMap args;
    // An unset optional leaves the argument out entirely, which has to give the same answer as
    // passing it empty.
    if (tc.supply) args["initSupply"] = *tc.supply;
    int puts = 0;
    Response r = RunCall(*contract, state, {"Initialize", "alice", args}, {}, &puts);
    EXPECT_EQ(r, tc.want) << tc.name;
    // Success writes two entries, the supply and the caller's balance. A refused call must not
    // write, and the state alone could not show that, because the context discards the writes of a
    // failed call.
    EXPECT_EQ(puts, code::Succeeded(tc.want) ? 2 : 0) << tc.name;
    EXPECT_EQ(state.Dump(), tc.want_state) << tc.name;
    if (!code::Succeeded(tc.want)) {
      // A rejected Initialize never bound the store: a later Query still
      // reads only the supply entry created at construction.
      MemoryContext probe(state);
      probe.SetArg("action", "totalSupply");
      EXPECT_EQ(contract->Query(probe), code::OK("0")) << tc.name;
      // Had the refused call looked up alice's balance, that entry would now be reloaded along
      // with the supply and the count would be 2.
      EXPECT_EQ(probe.calls("GetObject"), 1) << tc.name;
    }
  }
}

// A second Initialize assigns the supply and its own caller's balance and touches no other
// account: after 100 by alice and 50 by bob, the supply is 50 and alice still has 100.
TEST_F(Erc20Test, SecondInitializeResetsSupplyAndLeavesOtherBalances) {
  ASSERT_EQ(Do({"Initialize", "alice", {{"initSupply", "100"}}}), code::OK(""));
  ASSERT_EQ(Do({"Initialize", "bob", {{"initSupply", "50"}}}), code::OK(""));
  EXPECT_EQ(state_.Dump(), (State{{kSupply, "50"}, {Bal("alice"), "100"}, {Bal("bob"), "50"}}));
}

// The actions, each case on a fresh contract over the given state.
TEST(Erc20Actions, Table) {
  // The balances add up to 13 while the supply is 100. No action compares the two, so the cases
  // can use small numbers. Accounts missing here, such as "b" and "t", start without an entry and
  // count as zero.
  const State base = {{kSupply, "100"}, {Bal("a"), "10"}, {Bal("o"), "3"}};
  // Where the last field is empty, the state must come out as it went in, as for a refused call, a
  // query or a self-transfer. Otherwise it lists the new values: "transferFrom" moves 2 under an
  // allowance of 10, so the allowance becomes 8, the owner goes from 3 to 1 and the receiver from
  // nothing to 2. Cases that break more than one rule fix the order of the checks, such as a
  // transfer without "to" whose amount is "x".
  const struct {
    const char* name;
    State extra;  // added to `base`
    Call call;
    Response want;
    State changed;  // expected state: base + extra, then these keys replaced
  } cases[] = {
      {"transfer",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "3"}}},
       code::OK(""),
       {{Bal("a"), "7"}, {Bal("b"), "3"}}},
      {"transfer all",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "10"}}},
       code::OK(""),
       {{Bal("a"), "0"}, {Bal("b"), "10"}}},
      {"self-transfer",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "a"}, {"amount", "4"}}},
       code::OK(""),
       {}},
      {"self-transfer beyond balance",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "a"}, {"amount", "11"}}},
       Fail("balance of from less than amount"),
       {}},
      {"transfer beyond balance",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "11"}}},
       Fail("balance of from less than amount"),
       {}},
      {"transfer zero",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "0"}}},
       Fail("amount must bigger than 0"),
       {}},
      {"transfer negative",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "-1"}}},
       Fail("amount must bigger than 0"),
       {}},
      {"transfer bad amount",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "3 "}}},
       Fail("bad amount number"),
       {}},
      {"transfer without to",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"amount", "x"}}},
       Fail("missing to argument"),
       {}},
      {"transfer with empty to",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", ""}, {"amount", "1"}}},
       Fail("missing to argument"),
       {}},
      {"transfer without amount",
       {},
       {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}}},
       Fail("missing amount argument"),
       {}},
      {"transferFrom",
       {{Allow("o", "s"), "10"}},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}, {"amount", "2"}}},
       code::OK(""),
       {{Allow("o", "s"), "8"}, {Bal("o"), "1"}, {Bal("t"), "2"}}},
      {"transferFrom zero without allowance",
       {},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}, {"amount", "0"}}},
       Fail("amount must bigger than 0"),
       {}},
      {"transferFrom checks allowance before balance",
       {{Allow("o", "s"), "5"}},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}, {"amount", "6"}}},
       Fail("allowance less than amount"),
       {}},
      {"transferFrom beyond balance keeps allowance",
       {{Allow("o", "s"), "10"}},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}, {"amount", "4"}}},
       Fail("balance of from less than amount"),
       {}},
      {"transferFrom under negative allowance",
       {{Allow("o", "s"), "-3"}},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}, {"amount", "1"}}},
       Fail("allowance less than amount"),
       {}},
      {"transferFrom without arguments",
       {},
       {"Invoke", "s", {{"action", "transferFrom"}}},
       Fail("missing from argument"),
       {}},
      {"transferFrom without to",
       {},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"amount", "1"}}},
       Fail("missing to argument"),
       {}},
      {"transferFrom without amount",
       {},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}}},
       Fail("missing amount argument"),
       {}},
      {"transferFrom bad amount",
       {},
       {"Invoke", "s", {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}, {"amount", "0x1"}}},
       Fail("bad amount number"),
       {}},
      {"approve",
       {},
       {"Invoke", "o", {{"action", "approve"}, {"spender", "s"}, {"amount", "7"}}},
       code::OK(""),
       {{Allow("o", "s"), "7"}}},
      {"approve replaces",
       {{Allow("o", "s"), "7"}},
       {"Invoke", "o", {{"action", "approve"}, {"spender", "s"}, {"amount", "2"}}},
       code::OK(""),
       {{Allow("o", "s"), "2"}}},
      {"approve negative",
       {},
       {"Invoke", "o", {{"action", "approve"}, {"spender", "s"}, {"amount", "-3"}}},
       code::OK(""),
       {{Allow("o", "s"), "-3"}}},
      {"approve zero",
       {{Allow("o", "s"), "7"}},
       {"Invoke", "o", {{"action", "approve"}, {"spender", "s"}, {"amount", "-0"}}},
       code::OK(""),
       {{Allow("o", "s"), "0"}}},
      {"approve bad amount",
       {{Allow("o", "s"), "7"}},
       {"Invoke", "o", {{"action", "approve"}, {"spender", "s"}, {"amount", "12x"}}},
       Fail("bad amount number"),
       {}},
      {"approve without spender",
       {},
       {"Invoke", "o", {{"action", "approve"}, {"amount", "1"}}},
       Fail("missing spender argument"),
       {}},
      {"approve without amount",
       {},
       {"Invoke", "o", {{"action", "approve"}, {"spender", "s"}}},
       Fail("missing amount argument"),
       {}},
      {"balanceOf",
       {},
       {"Query", "x", {{"action", "balanceOf"}, {"address", "a"}}},
       code::OK("10"),
       {}},
      {"balanceOf unknown",
       {},
       {"Query", "x", {{"action", "balanceOf"}, {"address", "zed"}}},
       code::OK("0"),
       {}},
      {"balanceOf without address",
       {},
       {"Query", "x", {{"action", "balanceOf"}}},
       Fail("missing address argument"),
       {}},
      {"allowance",
       {{Allow("o", "s"), "-3"}},
       {"Query", "x", {{"action", "allowance"}, {"owner", "o"}, {"spender", "s"}}},
       code::OK("-3"),
       {}},
      {"allowance unknown",
       {},
       {"Query", "x", {{"action", "allowance"}, {"owner", "o"}, {"spender", "s"}}},
       code::OK("0"),
       {}},
      {"allowance without arguments",
       {},
       {"Query", "x", {{"action", "allowance"}}},
       Fail("missing spender argument"),
       {}},
      {"allowance without owner",
       {},
       {"Query", "x", {{"action", "allowance"}, {"spender", "s"}}},
       Fail("missing owner argument"),
       {}},
      {"totalSupply", {}, {"Query", "x", {{"action", "totalSupply"}}}, code::OK("100"), {}},
      {"Invoke of a query action",
       {},
       {"Invoke", "a", {{"action", "balanceOf"}}},
       Fail("bad action balanceOf"),
       {}},
      {"Query of a changing action",
       {},
       {"Query", "a", {{"action", "transfer"}}},
       Fail("bad action transfer"),
       {}},
      {"action names are case-sensitive",
       {},
       {"Invoke", "a", {{"action", "Transfer"}}},
       Fail("bad action Transfer"),
       {}},
      {"Invoke without action", {}, {"Invoke", "a", {{"to", "b"}}}, Fail("missing action"), {}},
      {"Query with empty action", {}, {"Query", "a", {{"action", ""}}}, Fail("missing action"), {}},
      // Reached by name, the changing actions commit like through Invoke.
      {"Transfer by name",
       {},
       {"Transfer", "a", {{"to", "b"}, {"amount", "4"}}},
       code::OK(""),
       {{Bal("a"), "6"}, {Bal("b"), "4"}}},
      {"TransferFrom by name",
       {{Allow("o", "s"), "3"}},
       {"TransferFrom", "s", {{"from", "o"}, {"to", "t"}, {"amount", "3"}}},
       code::OK(""),
       {{Allow("o", "s"), "0"}, {Bal("o"), "0"}, {Bal("t"), "3"}}},
      {"Approve by name",
       {},
       {"Approve", "o", {{"spender", "s"}, {"amount", "9"}}},
       code::OK(""),
       {{Allow("o", "s"), "9"}}},
      {"Transfer by name failing",
       {},
       {"Transfer", "a", {{"to", "b"}, {"amount", "40"}}},
       Fail("balance of from less than amount"),
       {}},
      {"Balance by name", {}, {"Balance", "x", {{"address", "a"}}}, code::OK("10"), {}},
      {"Allowance by name",
       {{Allow("o", "s"), "5"}},
       {"Allowance", "x", {{"owner", "o"}, {"spender", "s"}}},
       code::OK("5"),
       {}},
      {"TotalSupply by name", {}, {"TotalSupply", "x", {}}, code::OK("100"), {}},
  };
  for (const auto& tc : cases) {
    MemoryState state;
    State want = base;
    for (const auto& [k, v] : tc.extra) want[k] = v;
    // At this point `want` is still the starting state. The changed keys may be laid over it only
    // after this loop, or the contract would start from the result it is meant to produce.
    for (const auto& [k, v] : want) state.Put(k, v);
    for (const auto& [k, v] : tc.changed) want[k] = v;
    // A new contract knows only the supply entry, so balances loaded in an earlier case cannot
    // hide a missing read in this one.
    std::unique_ptr<erc20> contract = newERC20();
    int puts = 0;
    EXPECT_EQ(RunCall(*contract, state, tc.call, {}, &puts), tc.want) << tc.name;
    EXPECT_EQ(state.Dump(), want) << tc.name;
    // Only a changing action that succeeded commits; a failure or a read never does.
    const bool changing = tc.call.op == "Invoke" || tc.call.op == "Transfer" ||
                          tc.call.op == "TransferFrom" || tc.call.op == "Approve";
    // Compares two truth values, so it fails both when a refusal or a query wrote something and
    // when a success wrote nothing. The self-transfer depends on it: its state is unchanged, and
    // only the count shows that it was committed.
    EXPECT_EQ(puts > 0, changing && code::Succeeded(tc.want)) << tc.name << ": " << puts << " puts";
  }
}

// Follows a negative allowance through approving, querying and spending. The value -3 is stored
// and answered as it is, and since -3 is less than 1 the transferFrom stops at the allowance,
// although the owner's balance of 10 would cover the amount.
TEST_F(Erc20Test, ApproveNegativeThenTransferFromFails) {
  ASSERT_EQ(Do({"Initialize", "o", {{"initSupply", "10"}}}), code::OK(""));
  ASSERT_EQ(Do({"Invoke", "o", {{"action", "approve"}, {"spender", "s"}, {"amount", "-3"}}}),
            code::OK(""));
  EXPECT_EQ(Do({"Query", "x", {{"action", "allowance"}, {"owner", "o"}, {"spender", "s"}}}),
            code::OK("-3"));
  EXPECT_EQ(Do({"Invoke",
                "s",
                {{"action", "transferFrom"}, {"from", "o"}, {"to", "t"}, {"amount", "1"}}}),
            Fail("allowance less than amount"));
  // The refused spending must not have lowered the allowance any further.
  EXPECT_EQ(state_.Get(Allow("o", "s")), "-3");
}

// A lookup of an unknown account leaves a zero entry in the contract's map, and that entry
// outlives the call. The steps show when it reaches the state: not with the query, not with a
// refused transfer, but with the next commit.
TEST_F(Erc20Test, ReadOfAnUnknownAccountIsWrittenAsZeroByTheNextCommit) {
  ASSERT_EQ(Do({"Initialize", "a", {{"initSupply", "10"}}}), code::OK(""));
  EXPECT_EQ(Do({"Query", "x", {{"action", "balanceOf"}, {"address", "ghost"}}}), code::OK("0"));
  EXPECT_FALSE(state_.Get(Bal("ghost")).has_value()) << "a Query never commits";
  // A failed action commits nothing either.
  EXPECT_EQ(Do({"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "0"}}}),
            Fail("amount must bigger than 0"));
  EXPECT_FALSE(state_.Get(Bal("ghost")).has_value());
  ASSERT_EQ(Do({"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "1"}}}),
            code::OK(""));
  // The transfer named only a and b, yet "ghost" is stored as "0" too, because the commit also
  // covers the entry left by the earlier query.
  EXPECT_EQ(state_.Dump(),
            (State{{kSupply, "10"}, {Bal("a"), "9"}, {Bal("b"), "1"}, {Bal("ghost"), "0"}}));
}

// With nothing stored, an absent supply reads as zero instead of failing, both through Query and
// under the operation's own name.
TEST_F(Erc20Test, TotalSupplyBeforeInitializeIsZero) {
  EXPECT_EQ(Do({"Query", "x", {{"action", "totalSupply"}}}), code::OK("0"));
  EXPECT_EQ(Do({"TotalSupply", "x", {}}), code::OK("0"));
}

TEST_F(Erc20Test, InvokeWithoutActionStillRebindsTheStore) {
  ASSERT_EQ(Do({"Initialize", "a", {{"initSupply", "10"}}}), code::OK(""));
  // Built by hand instead of through Do, because the read and write counts have to be taken from
  // this context after the call.
  MemoryContext ctx(state_);
  ctx.SetInitiator("a");
  EXPECT_EQ(contract_->Invoke(ctx), Fail("missing action"));
  // Initialize left the contract knowing two entries, and binding reloads both before the missing
  // action is noticed.
  EXPECT_EQ(ctx.calls("GetObject"), 2) << "supply and a's balance reloaded";
  EXPECT_EQ(ctx.calls("PutObject"), 0);
}

TEST_F(Erc20Test, EveryCallSeesStateAsItIsNow) {
  ASSERT_EQ(Do({"Initialize", "a", {{"initSupply", "10"}}}), code::OK(""));
  // Changed behind the program's back (another writer, a failed commit, a
  // call that was not committed): every entry point reloads.
  state_.Put(Bal("a"), "4");
  // One call goes through Query and one under its own name, since the two paths bind the store in
  // different places. Both must answer the 4 now in the state, not the 10 the contract held after
  // Initialize.
  for (const Call& call : std::vector<Call>{
           {"Query", "x", {{"action", "balanceOf"}, {"address", "a"}}},
           {"Balance", "x", {{"address", "a"}}},
       }) {
    EXPECT_EQ(Do(call), code::OK("4")) << call.op;
  }
  // The amount 5 lies between the stored 4 and the earlier 10, so the transfer is refused only if
  // the balance was reloaded first.
  EXPECT_EQ(Do({"Transfer", "a", {{"to", "b"}, {"amount", "5"}}}),
            Fail("balance of from less than amount"));
}

TEST_F(Erc20Test, FailedCommitAnswersItsText) {
  ASSERT_EQ(Do({"Initialize", "a", {{"initSupply", "10"}}}), code::OK(""));
  const Err boom = Err::FromRpc(RpcCode::kAborted, "write refused");
  // Covers the different ways to a commit: Invoke with two of its actions, an action reached by
  // name, and Initialize, which commits without going through Finish.
  for (const Call& call : std::vector<Call>{
           {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "1"}}},
           {"Transfer", "a", {{"to", "b"}, {"amount", "1"}}},
           {"Invoke", "a", {{"action", "approve"}, {"spender", "s"}, {"amount", "1"}}},
           {"Initialize", "a", {{"initSupply", "20"}}},
       }) {
    // The action itself succeeds in memory before the write is refused, so the answer has to be
    // the commit's failure in place of the empty success the action returned.
    EXPECT_EQ(Do(call, [&boom](MemoryContext& ctx) { ctx.FailNext("PutObject", boom); }),
              code::Error(boom))
        << call.op;
  }
  // By now the contract has changed its numbers in memory several times, for instance the supply
  // to 20, but none of that may have reached the state.
  EXPECT_EQ(state_.Dump(), (State{{kSupply, "10"}, {Bal("a"), "10"}}));
}

// A read that failed for any reason but the node saying "no such key" (the
// transport failing, or the node refusing the read) fails the call.
TEST_F(Erc20Test, ReadThatIsNotAbsentFailsTheCallAndCommitsNothing) {
  ASSERT_EQ(Do({"Initialize", "a", {{"initSupply", "10"}}}), code::OK(""));
  // If one of these were taken for an absent key, the balance would count as zero, and a later
  // commit could write that zero over a real balance.
  const Err failures[] = {
      Err::FromRpc(RpcCode::kUnavailable, "connection refused"),
      Err::FromRpc(RpcCode::kPermissionDenied, "not yours"),
      Err::FromRpc(RpcCode::kFailedPrecondition, "not ready"),
      Err::FromRpc(RpcCode::kAborted, "conflict"),
  };
  const struct {
    const char* name;
    Call call;
    // Which GetObject of the call fails, counting from 1. In the transfer, a's balance is already
    // loaded by the binding, so the third read is the lookup of b; in the query it is the lookup
    // of c.
    int nth_read;
  } cases[] = {
      // SetContext reloads the supply and a's balance first (reads 1 and 2).
      {"in SetContext", {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "1"}}}, 2},
      {"in Get", {"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "1"}}}, 3},
      {"in a query", {"Query", "x", {{"action", "balanceOf"}, {"address", "c"}}}, 3},
      {"by name", {"Transfer", "a", {{"to", "b"}, {"amount", "1"}}}, 1},
  };
  // All sixteen combinations run on the same contract, so a call cut short by a failed read must
  // also leave it able to serve the next one.
  for (const Err& failure : failures) {
    for (const auto& tc : cases) {
      EXPECT_EQ(
          Do(tc.call, [&](MemoryContext& ctx) { ctx.FailNext("GetObject", failure, tc.nth_read); }),
          code::Error(failure))
          << tc.name << ": " << failure.text();
      EXPECT_EQ(state_.Dump(), (State{{kSupply, "10"}, {Bal("a"), "10"}}))
          << tc.name << ": " << failure.text();
    }
  }
  // The program goes on serving.
  EXPECT_EQ(Do({"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "1"}}}),
            code::OK(""));
}

TEST_F(Erc20Test, StoredValueThatIsNoNumberFailsTheCall) {
  ASSERT_EQ(Do({"Initialize", "a", {{"initSupply", "10"}}}), code::OK(""));
  // Put straight into the state. The contract has not loaded b yet, so it is the lookup inside
  // transfer that meets the bad text.
  state_.Put(Bal("b"), "ten");
  // The message shows the zero byte of the key as the four characters \x00; the doubled backslash
  // in the source stands for a single one.
  const std::string message = "stored value under key MbalanceOf\\x00b is not a number";
  EXPECT_EQ(Do({"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", "1"}}}),
            Fail(message));
  // The balance of a is known since Initialize and is reloaded on every binding, so even a query
  // for the total supply fails on it. A fraction is no number here.
  state_.Put(Bal("a"), "1.5");
  EXPECT_EQ(Do({"Query", "x", {{"action", "totalSupply"}}}),
            Fail("stored value under key MbalanceOf\\x00a is not a number"));
  // The unreadable text stays as it was; a failed call must not replace it with a number.
  EXPECT_EQ(state_.Get(Bal("b")), "ten");
}

// Moves, approves and spends amounts no 64-bit integer can hold, to show that no step narrows
// them. The full amount goes from a to b and then, spent by s, on to c, the second time written
// with a plus sign.
TEST_F(Erc20Test, AmountsFarBeyond64Bits) {
  const std::string supply = "1" + std::string(60, '0');        // 10^60
  const std::string part = "99999999999999999999999999999999";  // 32 digits
  ASSERT_EQ(Do({"Initialize", "a", {{"initSupply", supply}}}), code::OK(""));
  ASSERT_EQ(Do({"Invoke", "a", {{"action", "transfer"}, {"to", "b"}, {"amount", part}}}),
            code::OK(""));
  ASSERT_EQ(Do({"Invoke", "b", {{"action", "approve"}, {"spender", "s"}, {"amount", part}}}),
            code::OK(""));
  ASSERT_EQ(Do({"Invoke",
                "s",
                {{"action", "transferFrom"}, {"from", "b"}, {"to", "c"}, {"amount", "+" + part}}}),
            code::OK(""));
  // Both the allowance and b's balance are zero by now. The allowance is checked first, so its
  // message is the one returned.
  EXPECT_EQ(Do({"Invoke",
                "s",
                {{"action", "transferFrom"}, {"from", "b"}, {"to", "c"}, {"amount", "1"}}}),
            Fail("allowance less than amount"));
  // The balance of a is 10^60 - (10^32 - 1), which is 28 nines, 31 zeros and a final 1. The
  // used-up balance and allowance remain as entries holding "0" and are not removed.
  EXPECT_EQ(state_.Dump(),
            (State{
                {kSupply, supply},
                {Bal("a"), "999999999999999999999999999900000000000000000000000000000001"},
                {Bal("b"), "0"},
                {Bal("c"), part},
                {Allow("b", "s"), "0"},
            }));
}

}  // namespace
}  // namespace tarvik::contracts::points
