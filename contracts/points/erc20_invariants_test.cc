// Invariants of the points contract over random call sequences (the test
// kit's invariant tests): whatever the actors do, the balances sum to the
// total supply, and an allowance only ever shrinks by exactly what one
// transferFrom of its spender moved, so no allowance is spent twice.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "contracts/points/erc20.h"
#include "tarvik/bigint.h"
#include "tarvik/testing/invariants.h"

namespace tarvik::contracts::points {
namespace {

using code::BigInt;
using testing::After;
using testing::ArgsOf;
using testing::NumberText;

const std::vector<std::string> kActors = {"alice", "bob", "carol", "dave"};
const std::string kBalancePrefix = std::string("MbalanceOf") + '\0';
const std::string kAllowancePrefix = std::string("Mallowance") + '\0';

BigInt Number(const std::string& text) { return BigInt::Parse(text).value_or(BigInt(-1)); }

// Entries: the entries under `prefix` (key without it -> value) of a dump.
std::map<std::string, std::string> Entries(const std::map<std::string, std::string>& dump,
                                           const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (auto it = dump.lower_bound(prefix); it != dump.end() && it->first.rfind(prefix, 0) == 0;
       ++it) {
    out[it->first.substr(prefix.size())] = it->second;
  }
  return out;
}

std::optional<std::string> BalancesSumToTheSupply(const After& after) {
  std::map<std::string, std::string> dump = after.state().Dump();
  BigInt sum(0);
  for (const auto& [account, value] : Entries(dump, kBalancePrefix)) {
    if (Number(value) < BigInt(0)) return "the balance of " + account + " is " + value;
    sum += Number(value);
  }
  BigInt supply = Number(dump.count("ItotalSupply") ? dump.at("ItotalSupply") : "0");
  if (sum == supply) return std::nullopt;
  return "the balances sum to " + sum.String() + ", the total supply is " + supply.String();
}

// An allowance (owner "_" spender) changes only in a successful call that
// names it: an approve by its owner sets it to the amount (any signed
// value), a transferFrom by its spender from its owner lowers it by exactly
// the amount moved. The contract's own answer to "allowance" must agree.
std::optional<std::string> AllowancesAreSpentOnce(const After& after) {
  const testing::Step& step = after.step();
  std::map<std::string, std::string> was = Entries(after.before(), kAllowancePrefix);
  std::map<std::string, std::string> now = Entries(after.state().Dump(), kAllowancePrefix);
  bool ok = after.response().Status == 200;
  bool spent = ok && step.method == "transferFrom";
  bool approved = ok && step.method == "approve";
  std::string spent_key = spent ? step.args.at("from") + "_" + step.actor : "";
  std::string approved_key = approved ? step.actor + "_" + step.args.at("spender") : "";
  for (const auto& [key, value] : now) {
    BigInt before = was.count(key) ? Number(was.at(key)) : BigInt(0);
    if (key == approved_key) {
      if (Number(value) != Number(step.args.at("amount"))) {
        return "allowance " + key + " is " + value + " after an approve of " +
               step.args.at("amount");
      }
    } else if (key == spent_key) {
      if (before - Number(value) != Number(step.args.at("amount"))) {
        return "allowance " + key + " went from " + before.String() + " to " + value +
               " in a transferFrom of " + step.args.at("amount");
      }
    } else if (Number(value) != before) {
      return "allowance " + key + " went from " + before.String() + " to " + value + " in " +
             testing::ScriptLine("points", step);
    }
  }
  for (const auto& [key, value] : was) {
    if (!now.count(key)) return "allowance " + key + " (" + value + ") is gone";
  }
  if (spent && !now.count(spent_key) && Number(step.args.at("amount")) != BigInt(0)) {
    return "transferFrom moved " + step.args.at("amount") + " without an allowance " + spent_key;
  }
  if (spent) {
    auto pos = spent_key.find('_');
    code::Response q =
        after.Query("allowance", {{"owner", spent_key.substr(0, pos)}, {"spender", step.actor}});
    std::string stored = now.count(spent_key) ? now.at(spent_key) : "0";
    if (q.Status != 200 || q.Body != stored) {
      return "allowance answers " + std::to_string(q.Status) + " \"" + q.Body +
             "\", the state holds " + stored;
    }
  }
  return std::nullopt;
}

TEST(PointsInvariantsTest, SupplyIsConservedAndNoAllowanceIsSpentTwice) {
  testing::InvariantTest t("points", [] { return newERC20(); });
  rc::Gen<std::string> actor = rc::gen::elementOf(kActors);
  // Negative and zero amounts too: they must fail without changing anything.
  rc::Gen<std::string> amount = NumberText(-2, 400);
  t.Actors(kActors)
      .Setup({"alice", "initialize", {{"initSupply", "1000"}}})
      .Operation("transfer", ArgsOf({{"to", actor}, {"amount", amount}}))
      .Operation("approve", ArgsOf({{"spender", actor}, {"amount", amount}}))
      .Operation("transferFrom", ArgsOf({{"from", actor}, {"to", actor}, {"amount", amount}}))
      .Invariant("the balances sum to the total supply", BalancesSumToTheSupply)
      .Invariant("no allowance is spent twice", AllowancesAreSpentOnce)
      .Program(POINTS_CONTRACT_PATH)
      .Sequences(200);
  testing::InvariantResult r = t.Run();
  EXPECT_TRUE(r.ok) << r.report;
}

}  // namespace
}  // namespace tarvik::contracts::points
