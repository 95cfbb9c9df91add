#include "contracts/points/tarvikdb.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarvik/testing/memory_context.h"

namespace tarvik::contracts::points {
namespace {

using code::Err;
using code::RpcCode;
using testing::MemoryContext;
using testing::MemoryState;

std::string MapKey(std::string_view map, std::string_view key) {
  std::string k = "M";
  k += map;
  k += '\0';
  k += key;
  return k;
}

class TarvikdbTest : public ::testing::Test {
 protected:
  MemoryState state_;
  tarvikdb db_;
};

TEST_F(TarvikdbTest, IntReadsNothingUntilSetContext) {
  state_.Put("Isupply", "7");
  MemoryContext ctx(state_);
  code::BigInt& supply = db_.Int("supply");
  EXPECT_EQ(supply, 0);
  EXPECT_EQ(&db_.Int("supply"), &supply);
  EXPECT_EQ(ctx.calls("GetObject"), 0);
  db_.SetContext(ctx);
  EXPECT_EQ(supply, 7) << "the same reference sees the loaded value";
  EXPECT_EQ(ctx.calls("GetObject"), 1);
}

TEST_F(TarvikdbTest, GetHandsOutOneObjectPerKeyAndReadsOnce) {
  state_.Put(MapKey("balanceOf", "A"), "10");
  MemoryContext ctx(state_);
  db_.SetContext(ctx);
  tarvikmap balances = db_.Map("balanceOf");
  tarvikmap same_name = db_.Map("balanceOf");
  code::BigInt& first = balances.Get("A");
  code::BigInt& second = same_name.Get("A");
  EXPECT_EQ(&first, &second);
  first += 5;
  EXPECT_EQ(second, 15);
  EXPECT_EQ(ctx.calls("GetObject"), 1);
  // The object survives many later entries (the cache must not move it).
  for (int i = 0; i < 1000; ++i) balances.Get("other" + std::to_string(i));
  EXPECT_EQ(&balances.Get("A"), &first);
}

TEST_F(TarvikdbTest, AbsentKeyIsZeroAndCommitsAsZeroText) {
  MemoryContext ctx(state_);
  db_.SetContext(ctx);
  EXPECT_EQ(db_.Map("balanceOf").Get("nobody"), 0);
  ASSERT_TRUE(db_.Commit().ok());
  ctx.Finish(code::OK(""));
  EXPECT_EQ(state_.Dump(),
            (std::map<std::string, std::string>{{MapKey("balanceOf", "nobody"), "0"}}));
}

TEST_F(TarvikdbTest, StoredTextIsReadLooselyAndWrittenCanonically) {
  const struct {
    std::string stored;
    std::string written;
  } cases[] = {
      {"00042", "42"},
      {"+7", "7"},
      {"-0", "0"},
      {"-012", "-12"},
      {"123456789012345678901234567890123456789", "123456789012345678901234567890123456789"}};
  for (const auto& tc : cases) {
    MemoryState state;
    state.Put(MapKey("m", "k"), tc.stored);
    tarvikdb db;
    MemoryContext ctx(state);
    db.SetContext(ctx);
    EXPECT_EQ(db.Map("m").Get("k").String(), tc.written) << tc.stored;
    ASSERT_TRUE(db.Commit().ok()) << tc.stored;
    ctx.Finish(code::OK(""));
    EXPECT_EQ(state.Get(MapKey("m", "k")), tc.written) << tc.stored;
  }
}

TEST_F(TarvikdbTest, EmptyCommitWritesNothing) {
  MemoryContext ctx(state_);
  db_.SetContext(ctx);
  EXPECT_TRUE(db_.Commit().ok());
  EXPECT_EQ(ctx.calls("PutObject"), 0);
}

TEST_F(TarvikdbTest, CommitStopsAtTheFirstFailedWrite) {
  MemoryContext ctx(state_);
  db_.SetContext(ctx);
  tarvikmap m = db_.Map("m");
  m.Get("a") = 1;
  m.Get("b") = 2;
  m.Get("c") = 3;
  const Err boom = Err::FromRpc(RpcCode::kPermissionDenied, "read only");
  ctx.FailNext("PutObject", boom, 2);
  EXPECT_TRUE(db_.Commit().SameAs(boom));
  EXPECT_EQ(ctx.calls("PutObject"), 2);
  ctx.Finish(code::OK(""));
  // The cache walks keys in byte order, so the one written entry is "a".
  EXPECT_EQ(state_.Dump(), (std::map<std::string, std::string>{{MapKey("m", "a"), "1"}}));
  // The cache keeps its values.
  EXPECT_EQ(m.Get("c"), 3);
}

TEST_F(TarvikdbTest, UncommittedChangesRevertOnNextSetContext) {
  state_.Put("Isupply", "100");
  state_.Put(MapKey("m", "known"), "5");
  code::BigInt& supply = db_.Int("supply");
  tarvikmap m = db_.Map("m");
  {
    MemoryContext ctx(state_);
    db_.SetContext(ctx);
    supply = 1;
    m.Get("known") = 6;
    m.Get("fresh") = 9;
  }
  MemoryContext next(state_);
  db_.SetContext(next);
  EXPECT_EQ(supply, 100);
  EXPECT_EQ(m.Get("known"), 5);
  EXPECT_EQ(m.Get("fresh"), 0);
  EXPECT_EQ(next.calls("GetObject"), 3) << "one read per cached entry, no more";
}

TEST_F(TarvikdbTest, ScalarAndMapKeysAreApart) {
  MemoryContext ctx(state_);
  db_.SetContext(ctx);
  db_.Int("balanceOf") = 1;
  db_.Map("balanceOf").Get("A") = 2;
  db_.Map("balanceOf").Get("") = 3;
  ASSERT_TRUE(db_.Commit().ok());
  ctx.Finish(code::OK(""));
  EXPECT_EQ(state_.Dump(), (std::map<std::string, std::string>{
                               {"IbalanceOf", "1"},
                               {MapKey("balanceOf", ""), "3"},
                               {std::string("MbalanceOf\0A", 12), "2"},
                           }));
}

// ReadFailure: one way a read can fail, and whether it is the node saying
// that state lacks the key.
struct ReadFailure {
  std::string name;
  Err err;
  bool absent;
};

// ReadFailures: a failure made before anything was sent, then every code of a
// remote failure. Only NotFound and Unknown are the node's "no such key";
// the rest (the transport's codes, and refusals such as PermissionDenied or
// FailedPrecondition) say nothing about the key.
std::vector<ReadFailure> ReadFailures() {
  std::vector<ReadFailure> out = {{"local error", Err::New("something local"), false}};
  for (int i = 1; i <= static_cast<int>(RpcCode::kUnauthenticated); ++i) {
    auto c = static_cast<RpcCode>(i);
    out.push_back({std::string(code::RpcCodeName(c)), Err::FromRpc(c, "read failed"),
                   c == RpcCode::kNotFound || c == RpcCode::kUnknown});
  }
  return out;
}

// Failures of a read: the node saying the key is absent reads as zero; any
// other failure, or a value that is no number, fails the call.
TEST_F(TarvikdbTest, ReadFailuresInGet) {
  for (const ReadFailure& tc : ReadFailures()) {
    MemoryState state;
    state.Put(MapKey("m", "k"), "5");
    tarvikdb db;
    MemoryContext ctx(state);
    db.SetContext(ctx);
    ctx.FailNext("GetObject", tc.err);
    tarvikmap m = db.Map("m");
    if (!tc.absent) {
      try {
        m.Get("k");
        ADD_FAILURE() << tc.name << ": no failure";
      } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), tc.err.text()) << tc.name;
      }
      EXPECT_EQ(m.Get("k"), 5) << tc.name << ": the failed read cached nothing";
    } else {
      EXPECT_EQ(m.Get("k"), 0) << tc.name;
    }
  }
}

TEST_F(TarvikdbTest, ReadFailuresInSetContext) {
  for (const ReadFailure& tc : ReadFailures()) {
    MemoryState state;
    state.Put(MapKey("m", "k"), "5");
    tarvikdb db;
    MemoryContext first(state);
    db.SetContext(first);
    code::BigInt& k = db.Map("m").Get("k");
    ASSERT_EQ(k, 5) << tc.name;

    MemoryContext second(state);
    second.FailNext("GetObject", tc.err);
    if (!tc.absent) {
      try {
        db.SetContext(second);
        ADD_FAILURE() << tc.name << ": no failure";
      } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), tc.err.text()) << tc.name;
      }
    } else {
      db.SetContext(second);
      EXPECT_EQ(k, 0) << tc.name;
    }
  }
}

TEST_F(TarvikdbTest, StoredValueThatIsNoNumberFailsTheCall) {
  for (const std::string& bad :
       std::vector<std::string>{"", "12x", " 1", "1_000", "0x10", "+", std::string("1\0", 2)}) {
    // In Get: fails, and nothing is cached.
    {
      MemoryState state;
      state.Put(MapKey("m", "k"), bad);
      tarvikdb db;
      MemoryContext ctx(state);
      db.SetContext(ctx);
      EXPECT_THROW(db.Map("m").Get("k"), StoreError) << "Get of '" << bad << "'";
      ASSERT_TRUE(db.Commit().ok());
      EXPECT_EQ(ctx.calls("PutObject"), 0) << "Get of '" << bad << "'";
    }
    // In SetContext: fails rather than guessing a value.
    {
      MemoryState state;
      tarvikdb db;
      code::BigInt& supply = db.Int("supply");
      MemoryContext first(state);
      db.SetContext(first);
      state.Put("Isupply", bad);
      MemoryContext second(state);
      try {
        db.SetContext(second);
        ADD_FAILURE() << "SetContext of '" << bad << "': no failure";
      } catch (const StoreError& e) {
        EXPECT_EQ(std::string(e.what()), "stored value under key Isupply is not a number");
      }
      EXPECT_EQ(supply, 0);
    }
  }
}

// The store keeps the last call's context after that call: it holds a share,
// so a later use (here a commit made outside any call) reaches a valid
// context rather than freed memory (ASan reports the latter).
TEST_F(TarvikdbTest, KeepsTheLastCallsContextAlive) {
  auto call = std::make_shared<MemoryContext>(state_);
  db_.SetContext(*call);
  db_.Int("supply") = 3;
  std::weak_ptr<MemoryContext> weak = call;
  call.reset();  // the call is over; its owner lets go
  ASSERT_FALSE(weak.expired()) << "the store keeps a share";
  EXPECT_TRUE(db_.Commit().ok());
  EXPECT_EQ(weak.lock()->calls("PutObject"), 1);

  // Binding the next call lets the previous context go.
  MemoryContext next(state_);
  db_.SetContext(next);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace tarvik::contracts::points
