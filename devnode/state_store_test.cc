/*
 * Checks the state stores against one set of expectations. The parameterised tests run twice, on
 * the memory store and on a SQLite file, so that both keep the same byte order and the same
 * separation of contracts. They also check that a CallView holds writes back until Commit. A
 * separate test reopens a SQLite file to see that its state survives.
 */
#include "devnode/state_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "devnode/call_view.h"

namespace tarvik::devnode {
namespace {

class StateStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The parameter picks the store: true for SQLite, false for memory. The process id keeps
    // parallel runs off each other's file.
    if (GetParam()) {
      path_ = std::filesystem::temp_directory_path() /
              ("devnode-state-" + std::to_string(::getpid()) + ".db");
      std::filesystem::remove(path_);
      store_ = OpenSqliteStore(path_.string());
    } else {
      store_ = NewMemoryStore();
    }
  }
  void TearDown() override {
    // Closes the database before its file is removed.
    store_.reset();
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  std::filesystem::path path_;
  std::unique_ptr<StateStore> store_;
};

TEST_P(StateStoreTest, KeysAreBytesInByteOrderPerContract) {
  // The length is given because a plain literal would end at the zero byte.
  const std::string zero("a\0b", 3);
  // Written out of order; "\xff" comes last only if bytes compare as unsigned.
  store_->Apply("c1", {{"b", "2"}, {zero, "z"}, {"a", "1"}, {"\xff", "ff"}, {"a\x01", "x"}});
  store_->Apply("c2", {{"a", "other"}});
  EXPECT_EQ(store_->Get("c1", zero), "z");
  EXPECT_EQ(store_->Get("c2", "a"), "other");
  EXPECT_EQ(store_->Get("c2", "b"), std::nullopt);

  std::vector<Item> all = store_->Range("c1", "", "", 100);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].first, zero);
  EXPECT_EQ(all[2].first, "a\x01");
  EXPECT_EQ(all[3].first, "b");
  EXPECT_EQ(all[4].first, "\xff");

  std::vector<Item> some = store_->Range("c1", "a\x01", "\xff", 10);  // limit excluded
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].first, "a\x01");
  EXPECT_EQ(some[1].first, "b");
  EXPECT_EQ(store_->Range("c1", "", "", 2).size(), 2u);

  store_->Apply("c1", {{"b", std::nullopt}});
  EXPECT_EQ(store_->Get("c1", "b"), std::nullopt);
  // c1 still holds other keys after the delete, so it is still listed.
  EXPECT_EQ(store_->Contracts(), (std::vector<std::string>{"c1", "c2"}));
}

TEST_P(StateStoreTest, CallViewBuffersUntilCommit) {
  store_->Apply("c", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  store_->Apply("other", {{"b1", "x"}});
  CallView view(*store_, "c");
  view.Put("b", "22");
  view.Delete("c");
  view.Put("bb", "new");
  EXPECT_EQ(view.Get("b"), "22");
  EXPECT_EQ(view.Get("c"), std::nullopt);
  // The view sees its own write while the store keeps the old value.
  EXPECT_EQ(store_->Get("c", "b"), "2");
  // The merge itself is the overlay's (state/overlay_test.cc); here, that a
  // view reads its own key space of either store through it.
  EXPECT_EQ(view.Range("b", "d", 10), (std::vector<Item>{{"b", "22"}, {"bb", "new"}}));

  view.Commit();
  EXPECT_EQ(store_->Get("c", "b"), "22");
  EXPECT_EQ(store_->Get("c", "c"), std::nullopt);
  EXPECT_EQ(store_->Get("c", "bb"), "new");
}

INSTANTIATE_TEST_SUITE_P(Stores, StateStoreTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Sqlite" : "Memory"; });

TEST(SqliteStoreTest, StatePersistsAcrossOpens) {
  auto path = std::filesystem::temp_directory_path() /
              ("devnode-persist-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  // The temporary store is destroyed at the end of this statement, so the next line reads from a
  // newly opened file.
  OpenSqliteStore(path.string())->Apply("points", {{"k", std::string("v\0", 2)}});
  EXPECT_EQ(OpenSqliteStore(path.string())->Get("points", "k"), std::string("v\0", 2));
  std::filesystem::remove(path);
  // SQLite can create a file but not its directory.
  EXPECT_THROW(OpenSqliteStore("/nonexistent-dir/x.db"), std::runtime_error);
}

}  // namespace
}  // namespace tarvik::devnode
