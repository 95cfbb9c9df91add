#include "devnode/store/call_layer.h"

#include <gtest/gtest.h>

namespace tarvik::devnode {
namespace {

// A nested call's writes reach the store only when it and every call above
// it succeed and it may write.
TEST(CallLayerTest, NestedWritesFollowEveryCallAbove) {
  struct Case {
    const char* name;
    bool inner_ok;
    bool inner_read_only;
    bool outer_ok;
    std::optional<std::string> want_inner;  // the key the nested call wrote
    std::optional<std::string> want_outer;  // the key its caller wrote
  } cases[] = {
      {"both succeed", true, false, true, "in", "out"},
      {"nested fails", false, false, true, "old", "out"},
      {"caller fails after nested succeeded", true, false, false, "old", std::nullopt},
      {"read-only nested call", true, true, true, "old", "out"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<StateStore> store = NewMemoryStore();
    ASSERT_TRUE(store->Apply("callee", {{"k", "old"}}).ok());
    CallLayer outer(*store, nullptr, false);
    outer.View("caller").Put("k", "out");
    outer.View("callee").Put("seen", "by nested");
    {
      CallLayer inner(*store, &outer, c.inner_read_only);
      EXPECT_EQ(inner.View("callee").Get("seen").value(), "by nested") << c.name;
      EXPECT_EQ(inner.View("callee").Get("k").value(), "old") << c.name;
      inner.View("callee").Put("k", "in");
      EXPECT_EQ(inner.View("callee").Range("", "", 10).value(),
                (std::vector<Item>{{"k", "in"}, {"seen", "by nested"}}))
          << c.name;
      ASSERT_TRUE(inner.Finish(c.inner_ok).ok());
    }
    EXPECT_EQ(store->Get("callee", "k").value(), "old")
        << c.name;  // nothing before the caller ends
    ASSERT_TRUE(outer.Finish(c.outer_ok).ok());
    EXPECT_EQ(store->Get("callee", "k").value(), c.want_inner) << c.name;
    EXPECT_EQ(store->Get("caller", "k").value(), c.want_outer) << c.name;
  }
}

// A nested call's transfers follow the same rule as its writes: they join
// its caller's pending transfers, after the caller's own, only when it
// succeeds and may write.
TEST(CallLayerTest, NestedTransfersJoinTheCallersOnlyOnSuccess) {
  const RecordedTransfer outer_paid{"caller", "bob", "1"};
  const RecordedTransfer inner_paid{"callee", "carol", "2"};
  struct Case {
    const char* name;
    bool inner_ok;
    bool inner_read_only;
    std::vector<std::string> want_to;  // receivers of the caller's pending transfers
  } cases[] = {
      {"nested succeeds", true, false, {"bob", "carol"}},
      {"nested fails", false, false, {"bob"}},
      {"read-only nested call", true, true, {"bob"}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<StateStore> store = NewMemoryStore();
    CallLayer outer(*store, nullptr, false);
    outer.AddTransfer(outer_paid);
    {
      CallLayer inner(*store, &outer, c.inner_read_only);
      inner.AddTransfer(inner_paid);
      EXPECT_EQ(inner.Transfers().size(), 1u) << c.name << ": a query's count while it runs";
      ASSERT_TRUE(inner.Finish(c.inner_ok).ok());
      EXPECT_TRUE(inner.Transfers().empty()) << c.name;
    }
    std::vector<std::string> to;
    for (const RecordedTransfer& t : outer.Moved()) to.push_back(t.to);
    EXPECT_EQ(to, c.want_to) << c.name;
    ASSERT_TRUE(outer.Finish(false).ok());
    EXPECT_TRUE(outer.Moved().empty()) << c.name << ": a failed caller drops them all";
  }
  std::unique_ptr<StateStore> store = NewMemoryStore();
  CallLayer query(*store, nullptr, true);
  query.AddTransfer(outer_paid);
  EXPECT_EQ(query.Transfers().size(), 1u);
  EXPECT_TRUE(query.Moved().empty()) << "a read-only call moves nothing";
}

TEST(CallLayerTest, ReadOnlyTopLevelCallNeverWrites) {
  std::unique_ptr<StateStore> store = NewMemoryStore();
  CallLayer query(*store, nullptr, true);
  query.View("c").Put("k", "v");
  EXPECT_EQ(query.View("c").Get("k").value(), "v");
  ASSERT_TRUE(query.Finish(true).ok());
  EXPECT_EQ(store->Get("c", "k").value(), std::nullopt);
  EXPECT_EQ(query.View("c").Get("k").value(), std::nullopt);  // finished: the layer is empty
}

}  // namespace
}  // namespace tarvik::devnode
