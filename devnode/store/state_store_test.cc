/*
 * Checks the behaviour StateStore promises against both implementations, then what is particular
 * to the SQLite file. The StateStoreTest cases run once per store through one fixture, so they may
 * use only what both stores promise. The SqliteStoreTest cases open stores themselves, because
 * they reopen a path, inspect its files or expect a refusal. They rely on a store giving up its
 * file when it is destroyed, so the point where its lifetime ends matters.
 */
#include "devnode/store/state_store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "devnode/store/call_view.h"

namespace tarvik::devnode {
namespace {

// The parameter picks the store: true for SQLite, false for memory. path_ stays empty for memory,
// which tells TearDown that there is no file to remove.
class StateStoreTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      path_ = std::filesystem::temp_directory_path() /
              ("devnode-state-" + std::to_string(::getpid()) + ".db");
      std::filesystem::remove(path_);
      store_ = OpenSqliteStore(path_.string()).value();
    } else {
      store_ = NewMemoryStore();
    }
  }
  void TearDown() override {
    // The store goes first: it holds the state file until it is destroyed.
    store_.reset();
    if (!path_.empty()) std::filesystem::remove(path_);
  }
  std::filesystem::path path_;
  std::unique_ptr<StateStore> store_;
};

TEST_P(StateStoreTest, KeysAreBytesInByteOrderPerContract) {
  const std::string zero("a\0b", 3);
  // The keys go in unsorted; in byte order they are 61, 61 00 62, 61 01, 62 and ff. The last place
  // holds only if bytes compare as unsigned: as a signed char, ff is -1 and would come first.
  ASSERT_TRUE(
      store_->Apply("c1", {{"b", "2"}, {zero, "z"}, {"a", "1"}, {"\xff", "ff"}, {"a\x01", "x"}})
          .ok());
  ASSERT_TRUE(store_->Apply("c2", {{"a", "other"}}).ok());
  EXPECT_EQ(store_->Get("c1", zero).value(), "z");
  EXPECT_EQ(store_->Get("c2", "a").value(), "other");
  EXPECT_EQ(store_->Get("c2", "b").value(), std::nullopt);

  std::vector<Item> all = store_->Range("c1", "", "", 100).value();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].first, zero);
  EXPECT_EQ(all[2].first, "a\x01");
  EXPECT_EQ(all[3].first, "b");
  EXPECT_EQ(all[4].first, "\xff");

  std::vector<Item> some = store_->Range("c1", "a\x01", "\xff", 10).value();  // limit excluded
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].first, "a\x01");
  EXPECT_EQ(some[1].first, "b");
  EXPECT_EQ(store_->Range("c1", "", "", 2).value().size(), 2u);

  ASSERT_TRUE(store_->Apply("c1", {{"b", std::nullopt}}).ok());
  EXPECT_EQ(store_->Get("c1", "b").value(), std::nullopt);
  EXPECT_EQ(store_->Contracts().value(), (std::vector<std::string>{"c1", "c2"}));
}

TEST_P(StateStoreTest, CallViewBuffersUntilCommit) {
  ASSERT_TRUE(store_->Apply("c", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}).ok());
  // b1 sorts between b and d, so it would turn up in the Range below if the view read another
  // contract's keys.
  ASSERT_TRUE(store_->Apply("other", {{"b1", "x"}}).ok());
  CallView view(*store_, "c");
  // Of the stored b, c and d, a range from b up to d then shows b with its new value, hides the
  // deleted c and stops before d; bb comes from the view alone.
  view.Put("b", "22");
  view.Delete("c");
  view.Put("bb", "new");
  EXPECT_EQ(view.Get("b").value(), "22");
  EXPECT_EQ(view.Get("c").value(), std::nullopt);
  EXPECT_EQ(store_->Get("c", "b").value(), "2");
  // The merge itself is the overlay's (state/overlay_test.cc); here, that a
  // view reads its own key space of either store through it.
  EXPECT_EQ(view.Range("b", "d", 10).value(), (std::vector<Item>{{"b", "22"}, {"bb", "new"}}));

  ASSERT_TRUE(view.Commit().ok());
  EXPECT_EQ(store_->Get("c", "b").value(), "22");
  EXPECT_EQ(store_->Get("c", "c").value(), std::nullopt);
  EXPECT_EQ(store_->Get("c", "bb").value(), "new");
}

TEST_P(StateStoreTest, ABatchCommitsStateAndRecordsTogether) {
  Batch batch;
  batch.state["c"] = {{"k", "v"}, {"empty", ""}};
  batch.records["balance"] = {{"alice", "10"}};
  batch.records["tx"] = {{"tx-1", std::string("\0bytes", 6)}};
  ASSERT_TRUE(store_->Commit(batch).ok());
  EXPECT_EQ(store_->Get("c", "k").value(), "v");
  EXPECT_EQ(store_->Get("c", "empty").value(), "") << "an empty value is a value";
  EXPECT_EQ(store_->Record("tx", "tx-1").value(), std::string("\0bytes", 6));
  EXPECT_EQ(store_->Record("balance", "bob").value(), std::nullopt);
  EXPECT_EQ(store_->Records("balance").value(), (std::vector<Item>{{"alice", "10"}}));
  EXPECT_EQ(store_->Contracts().value(), (std::vector<std::string>{"c"}))
      << "records are not contracts";
  EXPECT_EQ(store_->Get("balance", "alice").value(), std::nullopt);
}

TEST_P(StateStoreTest, RevertRestoresStateAndRecordsAndDropsLaterSnapshots) {
  ASSERT_TRUE(store_->Commit({{{"c", {{"a", "1"}}}}, {{"balance", {{"alice", "10"}}}}}).ok());
  int64_t first = store_->Snapshot().value();
  // One change of each sort for Revert to undo: a value overwritten, a key added and a record
  // deleted.
  ASSERT_TRUE(
      store_
          ->Commit({{{"c", {{"a", "2"}, {"b", "new"}}}}, {{"balance", {{"alice", std::nullopt}}}}})
          .ok());
  int64_t second = store_->Snapshot().value();
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(store_->Apply("d", {{"x", "y"}}).ok());

  ASSERT_TRUE(store_->Revert(first).value());
  EXPECT_EQ(store_->Get("c", "a").value(), "1");
  EXPECT_EQ(store_->Get("c", "b").value(), std::nullopt);
  EXPECT_EQ(store_->Contracts().value(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(store_->Record("balance", "alice").value(), "10");
  // The revert to first dropped second, and 0 is no id because they start at 1.
  EXPECT_FALSE(store_->Revert(second).value());
  EXPECT_FALSE(store_->Revert(0).value());
  ASSERT_TRUE(store_->Apply("c", {{"a", "3"}}).ok());
  ASSERT_TRUE(store_->Revert(first).value()) << "a snapshot reverted to can be reverted to again";
  EXPECT_EQ(store_->Get("c", "a").value(), "1");
  EXPECT_EQ(store_->Snapshot().value(), second + 1) << "ids are not handed out twice";
}

INSTANTIATE_TEST_SUITE_P(Stores, StateStoreTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Sqlite" : "Memory"; });

TEST(SqliteStoreTest, StatePersistsAcrossOpens) {
  auto path = std::filesystem::temp_directory_path() /
              ("devnode-persist-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  // The store is a temporary, destroyed at the end of this statement, which frees the file for the
  // next open. Kept in a variable, it would still hold the file and that open would be refused.
  ASSERT_TRUE(
      OpenSqliteStore(path.string()).value()->Apply("points", {{"k", std::string("v\0", 2)}}).ok());
  EXPECT_EQ(OpenSqliteStore(path.string()).value()->Get("points", "k").value(),
            std::string("v\0", 2));
  std::filesystem::remove(path);
  code::Result<std::unique_ptr<StateStore>> missing = OpenSqliteStore("/nonexistent-dir/x.db");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err().text().find("cannot open state file /nonexistent-dir/x.db"),
            std::string::npos)
      << missing.err().text();
}

TEST(SqliteStoreTest, TheFilesArePrivateAndALinkIsNotFollowed) {
  auto dir =
      std::filesystem::temp_directory_path() / ("devnode-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  auto path = dir / "state.db";
  {
    auto store = OpenSqliteStore(path.string()).value();
    ASSERT_TRUE(store->Apply("c", {{"k", "v"}}).ok());
    // SQLite keeps the -wal and -shm files beside a database that is open in WAL mode, so they are
    // checked before the block ends and the store closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto file = std::filesystem::path(path.string() + suffix);
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << file;
    }
  }

  auto target = dir / "elsewhere";
  // This text is 16 bytes long, the size checked at the end to show that the target was left
  // alone. It is no database either, so following the link would also fail; only the message tells
  // the two refusals apart.
  std::ofstream(target) << "not a state file";
  auto link = dir / "link.db";
  std::filesystem::create_symlink(target, link);
  code::Result<std::unique_ptr<StateStore>> linked = OpenSqliteStore(link.string());
  ASSERT_FALSE(linked.ok()) << "a symbolic link was followed";
  EXPECT_NE(linked.err().text().find("is a symbolic link"), std::string::npos)
      << linked.err().text();
  EXPECT_EQ(std::filesystem::file_size(target), 16u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::devnode
