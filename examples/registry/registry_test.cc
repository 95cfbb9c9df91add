// Unit tests of the registry on the in-memory context: no process, no network.
#include "registry.h"

#include <gtest/gtest.h>
#include <tarvik/testing/memory_context.h>

namespace registry {
namespace {

using tarvik::code::Response;
using tarvik::testing::MemoryContext;
using tarvik::testing::MemoryState;

// The state and the contract last for a whole test, while each call gets a context of its own. A
// test can therefore register in one Run and look up in the next, as separate calls would.
class RegistryTest : public ::testing::Test {
 protected:
  // Run: one call of `method`, as the node names it, by `caller` with `args`;
  // committed when it succeeds.
  Response Run(const char* method, const std::string& caller,
               std::map<std::string, std::string> args) {
    MemoryContext ctx(state_);
    ctx.SetInitiator(caller);
    for (auto& [k, v] : args) ctx.SetArg(k, v);
    Response r = ctx.Invoke(registry_, method);
    // Replaced on each Run, so a test must look at the events and logs before it makes its next
    // call.
    last_events_ = ctx.events();
    last_logs_ = ctx.logs();
    return r;
  }

  MemoryState state_;
  Registry registry_;
  std::vector<tarvik::testing::Event> last_events_;
  std::vector<std::string> last_logs_;
};

TEST_F(RegistryTest, RegisterLookupAndRelease) {
  EXPECT_EQ(Run("register", "alice", {{"name", "home"}, {"value", "1 Main St"}}).Status, 200);
  ASSERT_EQ(last_events_.size(), 1u);
  EXPECT_EQ(last_events_[0].name, "registered");
  // nlohmann::json keeps object keys sorted, so "name" comes before "owner" whatever order the
  // contract lists them in.
  EXPECT_EQ(last_events_[0].body, R"({"name":"home","owner":"alice"})");
  EXPECT_EQ(last_logs_, (std::vector<std::string>{"alice registered home"}));

  EXPECT_EQ(Run("lookup", "bob", {{"name", "home"}}).Body, "1 Main St");
  EXPECT_EQ(Run("register", "bob", {{"name", "home"}}).Message, "name taken: home");
  // Bob's refused release must leave the entry in place: Alice's release two lines on succeeds
  // only if it is still there.
  EXPECT_EQ(Run("release", "bob", {{"name", "home"}}).Message,
            "you do not have permission to call this method");
  EXPECT_EQ(Run("release", "alice", {{"name", "home"}}).Status, 200);
  EXPECT_EQ(Run("lookup", "bob", {{"name", "home"}}).Message, "no such name: home");
  EXPECT_EQ(Run("lookup", "bob", {}).Message, "missing name");
}

TEST_F(RegistryTest, ListWalksOnlyThePrefix) {
  // Registered out of order on purpose, so the sorted lists below cannot come from insertion
  // order.
  for (const char* name : {"ab", "a", "b", "abc", "ac", "a/b"}) {
    ASSERT_EQ(Run("register", "alice", {{"name", name}}).Status, 200) << name;
  }
  EXPECT_EQ(Run("list", "alice", {{"prefix", "ab"}}).Body, "ab\nabc");
  // Names sort by byte: '/' (0x2f) is below 'b' (0x62), which puts "a/b" between "a" and "ab".
  EXPECT_EQ(Run("list", "alice", {}).Body, "a\na/b\nab\nabc\nac\nb");
  EXPECT_EQ(Run("list", "alice", {{"prefix", "z"}}).Body, "");
}

TEST_F(RegistryTest, KeepsTheStoredFormatOfEarlierVersions) {
  // An entry as every earlier version wrote it: key "r/" + name, compact JSON.
  state_.Put("r/old", R"({"owner":"alice","value":"v"})");
  EXPECT_EQ(Run("lookup", "bob", {{"name", "old"}}).Body, "v");
  ASSERT_EQ(Run("register", "carol", {{"name", "new"}, {"value", "w"}}).Status, 200);
  // Compares the raw stored text, so a change of key prefix, field name or spacing fails here even
  // if Lookup could still read it.
  EXPECT_EQ(state_.Get("r/new"), R"({"owner":"carol","value":"w"})");
}

TEST_F(RegistryTest, FailedCallChangesNothing) {
  // Register tests for an empty caller before its first write, hence the empty dump below.
  EXPECT_EQ(Run("register", "", {{"name", "x"}}).Message, "missing initiator");
  EXPECT_TRUE(state_.Dump().empty());
}

}  // namespace
}  // namespace registry
