#include "devnode/store/pre_call_view.h"

#include <gtest/gtest.h>

namespace tarvik::devnode {
namespace {

// The store after a commit that changed b (it was "old"), added c and
// deleted e ("5"); the view must answer as the store was before it.
TEST(PreCallViewTest, AnswersTheKeysACommitChangedAsTheyWereBeforeIt) {
  std::unique_ptr<StateStore> store = NewMemoryStore();
  ASSERT_TRUE(store->Apply("s", {{"a", "1"}, {"b", "new"}, {"c", "3"}, {"d", "4"}}).ok());
  ASSERT_TRUE(store->Apply("other", {{"b", "theirs"}}).ok());
  PreCallView view(*store, {{"s", {{"b", "old"}, {"c", std::nullopt}, {"e", "5"}}}});

  EXPECT_EQ(view.Get("s", "a").value(), "1");
  EXPECT_EQ(view.Get("s", "b").value(), "old");
  EXPECT_EQ(view.Get("s", "c").value(), std::nullopt);
  EXPECT_EQ(view.Get("s", "e").value(), "5");
  EXPECT_EQ(view.Get("other", "b").value(), "theirs");  // another contract's keys are its own

  struct Case {
    const char* start;
    const char* limit;
    size_t cap;
    std::vector<Item> want;
  } cases[] = {
      {"", "", 100, {{"a", "1"}, {"b", "old"}, {"d", "4"}, {"e", "5"}}},
      // The cap counts what the view answers, not what the store holds.
      {"", "", 2, {{"a", "1"}, {"b", "old"}}},
      {"", "", 3, {{"a", "1"}, {"b", "old"}, {"d", "4"}}},
      {"b", "e", 100, {{"b", "old"}, {"d", "4"}}},
      {"c", "", 1, {{"d", "4"}}},
      {"e", "", 100, {{"e", "5"}}},
      {"", "", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(view.Range("s", c.start, c.limit, c.cap).value(), c.want)
        << c.start << ".." << c.limit << " cap " << c.cap;
  }
  EXPECT_TRUE(view.Commit(Batch()).failed());
  EXPECT_FALSE(view.Snapshot().ok());
}

}  // namespace
}  // namespace tarvik::devnode
