// Unit tests of the registry on the in-memory context: no process, no network.
#include "registry.h"

#include <gtest/gtest.h>
#include <tarvik/testing/memory_context.h>

namespace registry {
namespace {

using tarvik::code::Response;
using tarvik::testing::MemoryContext;
using tarvik::testing::MemoryState;

class RegistryTest : public ::testing::Test {
 protected:
  // Run: one call of `op` as `caller` with `args`, committed when it succeeds.
  Response Run(Response (Registry::*op)(tarvik::code::Context&), const std::string& caller,
               std::map<std::string, std::string> args) {
    MemoryContext ctx(state_);
    ctx.SetInitiator(caller);
    for (auto& [k, v] : args) ctx.SetArg(k, v);
    Response r = (registry_.*op)(ctx);
    ctx.Finish(r);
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
  EXPECT_EQ(Run(&Registry::Register, "alice", {{"name", "home"}, {"value", "1 Main St"}}).Status,
            200);
  ASSERT_EQ(last_events_.size(), 1u);
  EXPECT_EQ(last_events_[0].name, "registered");
  EXPECT_EQ(last_events_[0].body, R"({"name":"home","owner":"alice"})");
  EXPECT_EQ(last_logs_, (std::vector<std::string>{"alice registered home"}));

  EXPECT_EQ(Run(&Registry::Lookup, "bob", {{"name", "home"}}).Body, "1 Main St");
  EXPECT_EQ(Run(&Registry::Register, "bob", {{"name", "home"}}).Message, "name taken: home");
  EXPECT_EQ(Run(&Registry::Release, "bob", {{"name", "home"}}).Message,
            "you do not have permission to call this method");
  EXPECT_EQ(Run(&Registry::Release, "alice", {{"name", "home"}}).Status, 200);
  EXPECT_EQ(Run(&Registry::Lookup, "bob", {{"name", "home"}}).Message, "no such name: home");
}

TEST_F(RegistryTest, ListWalksOnlyThePrefix) {
  for (const char* name : {"ab", "a", "b", "abc", "ac"}) {
    ASSERT_EQ(Run(&Registry::Register, "alice", {{"name", name}}).Status, 200) << name;
  }
  EXPECT_EQ(Run(&Registry::List, "alice", {{"prefix", "ab"}}).Body, "ab\nabc");
  EXPECT_EQ(Run(&Registry::List, "alice", {}).Body, "a\nab\nabc\nac\nb");
  EXPECT_EQ(Run(&Registry::List, "alice", {{"prefix", "z"}}).Body, "");
}

TEST_F(RegistryTest, FailedCallChangesNothing) {
  EXPECT_EQ(Run(&Registry::Register, "", {{"name", "x"}}).Message, "missing initiator");
  EXPECT_TRUE(state_.Dump().empty());
}

}  // namespace
}  // namespace registry
