// Item, Map and the value codecs over the test kit's in-memory context.
#include <gtest/gtest.h>
#include <tarvik/testing/memory_context.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "tarvik/item.h"
#include "tarvik/map.h"

namespace tarvik::code {
namespace {

using std::string_literals::operator""s;
using testing::MemoryContext;
using testing::MemoryState;

TEST(ValueCodecTest, NumbersAreBase10TextAndReadStrictly) {
  EXPECT_EQ(*ValueCodec<BigInt>::Encode(*BigInt::Parse("-12345678901234567890")),
            "-12345678901234567890");
  EXPECT_EQ(*ValueCodec<int64_t>::Encode(std::numeric_limits<int64_t>::min()),
            "-9223372036854775808");
  // Strict reading still admits a leading plus sign.
  EXPECT_EQ(*ValueCodec<int64_t>::Decode("+7"), 7);
  // The last row is one above the int64 maximum. It is a well-formed integer and fails only when
  // narrowed, hence its different message.
  struct Case {
    const char* bytes;
    const char* why;
  } bad[] = {{"", "not a base-10 integer"},
             {" 1", "not a base-10 integer"},
             {"0x1", "not a base-10 integer"},
             {"9223372036854775808", "not an int64 number: out of range"}};
  for (const Case& c : bad) {
    Result<int64_t> got = ValueCodec<int64_t>::Decode(c.bytes);
    ASSERT_FALSE(got.ok()) << c.bytes;
    EXPECT_EQ(got.err().text(), c.why) << c.bytes;
  }
  EXPECT_FALSE(ValueCodec<BigInt>::Decode("1 ").ok());
}

class TypedStateTest : public ::testing::Test {
 protected:
  // Must stay declared before ctx_, which is constructed from it. Tests also seed it directly with
  // Put and open further contexts over it.
  MemoryState state_;
  MemoryContext ctx_{state_};
};

TEST_F(TypedStateTest, ItemAbsentSetAndCounted) {
  const Item<int64_t> count("count");
  EXPECT_EQ(*count.Get(ctx_), std::nullopt);
  EXPECT_EQ(*count.GetOr(ctx_, 9), 9);
  // The result is 5, not 14: an absent item counts from zero, and the 9 passed to GetOr was only a
  // fallback for that call and was not stored.
  EXPECT_EQ(*count.Add(ctx_, 5), 5);
  EXPECT_EQ(*count.Add(ctx_, -7), -2);
  EXPECT_EQ(*count.Get(ctx_), -2);

  const Item<BigInt> big("big");
  ASSERT_TRUE(big.Set(ctx_, *BigInt::Parse("99999999999999999999")).ok());
  // The sum has 21 digits, far beyond int64, so no overflow error applies to a BigInt item.
  EXPECT_EQ(big.Add(ctx_, 1)->String(), "100000000000000000000");

  ASSERT_TRUE(count.Delete(ctx_).ok());
  EXPECT_EQ(*count.Get(ctx_), std::nullopt);
  ctx_.Finish(OK(""));
  // Only "big" is left: an item set and then deleted in one context leaves no key behind, not even
  // one with an empty value.
  EXPECT_EQ(state_.Dump(), (std::map<std::string, std::string>{{"big", "100000000000000000000"}}));
}

TEST_F(TypedStateTest, OverflowAndBadValuesFailAndWriteNothing) {
  // Seeded through state_ rather than ctx_, so the PutObject count checked at the end covers only
  // what the calls under test do.
  state_.Put("max", "9223372036854775807");
  state_.Put("bad\x01", "12a");
  const Item<int64_t> max("max");
  Result<int64_t> over = max.Add(ctx_, 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.err().text(), "int64 overflow at key max");
  Result<std::optional<int64_t>> bad = Item<int64_t>("bad\x01").Get(ctx_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().text(), "bad stored value at key bad\\x01: not a base-10 integer");
  // Add has to decode the old value before it can sum, so "12a" makes it fail instead of being
  // overwritten with 1.
  EXPECT_FALSE(Item<BigInt>("bad\x01").Add(ctx_, 1).ok());
  EXPECT_EQ(ctx_.calls("PutObject"), 0);
}

TEST_F(TypedStateTest, OnlyWhatMeansAbsentReadsAsAbsent) {
  const Item<int64_t> count("count");
  state_.Put("count", "40");
  struct Case {
    RpcCode code;
    bool absent;
  } cases[] = {{RpcCode::kNotFound, true},
               {RpcCode::kUnknown, true},
               {RpcCode::kUnavailable, false},
               {RpcCode::kPermissionDenied, false},
               {RpcCode::kDeadlineExceeded, false}};
  for (const Case& c : cases) {
    // A new context for each row keeps the injected failure and the PutObject count from carrying
    // over to the next one.
    MemoryContext ctx(state_);
    Err failure = Err::FromRpc(c.code, "read failed");
    ctx.FailNext("GetObject", failure);
    Result<int64_t> got = count.Add(ctx, 2);
    if (c.absent) {
      // The stored 40 would have given 42; 2 shows that the failed read was taken as absent and
      // the sum began at zero. An error would show up as -1.
      EXPECT_EQ(got.value_or(-1), 2) << RpcCodeName(c.code);
    } else {
      ASSERT_FALSE(got.ok()) << RpcCodeName(c.code);
      EXPECT_TRUE(got.err().SameAs(failure)) << got.err().text();  // passed on unchanged
      EXPECT_EQ(ctx.calls("PutObject"), 0);
    }
  }
}

TEST_F(TypedStateTest, StringKeyedMapKeepsPlainPrefixedKeys) {
  // Keys written by hand as "r/" + name before there were maps.
  for (const char* name : {"a", "ab", "a/b", "abc", "b"}) state_.Put("r/"s + name, name + "!"s);
  // Neighbours on both sides of the map's range: "r" sorts before "r/", and "r0" is the first key
  // past everything that starts with "r/", because '0' follows '/' in ASCII.
  state_.Put("r", "not in the map");
  state_.Put("r0", "not in the map");
  const Map<std::string, std::string> entries("r/");
  EXPECT_EQ(*entries.Get(ctx_, "a/b"), "a/b!");
  EXPECT_EQ(entries.StateKey("x"), "r/x");

  auto collect = [](auto walk) {
    std::vector<std::string> keys;
    while (walk.Next()) keys.push_back(walk.Key());
    // Next returns false both at the end and on a failure, so Error has to be checked after the
    // loop to tell a complete list from a broken one.
    EXPECT_TRUE(walk.Error().ok()) << walk.Error().text();
    return keys;
  };
  // The prefix is matched on bytes, so "abc" belongs to it. "a/b" does not, and sorts ahead of
  // "ab" because '/' is lower than 'b'.
  EXPECT_EQ(collect(entries.WalkStartingWith(ctx_, "ab")), (std::vector<std::string>{"ab", "abc"}));
  EXPECT_EQ(collect(entries.WalkStartingWith(ctx_, "")),
            (std::vector<std::string>{"a", "a/b", "ab", "abc", "b"}));
  // The range is half open: "ab" is included and "b" is not.
  EXPECT_EQ(collect(entries.Walk(ctx_, {.from = "ab", .to = "b"})),
            (std::vector<std::string>{"ab", "abc"}));
}

using VoteKey = std::tuple<std::string, std::string>;

TEST_F(TypedStateTest, PrefixWalkOverTheFirstPartAndPages) {
  const Map<VoteKey, int64_t> votes("v/");
  // Proposal names that are prefixes of each other or hold the bytes of the
  // encoding itself must not mix.
  for (const std::string& proposal : {"p"s, "p\0"s, "pp"s, "p\0\x01"s}) {
    // Inserted out of order, so the sorted result below comes from the stored keys and not from
    // the order of the calls.
    for (const char* voter : {"carol", "alice", "bob"}) {
      // The value is the length of the proposal's name, which exposes strays: a row of "p" would
      // show 1 and one of "p\0\x01" would show 3. "pp" also has length 2 and is told apart by the
      // key check.
      ASSERT_TRUE(votes.Set(ctx_, {proposal, voter}, static_cast<int64_t>(proposal.size())).ok());
    }
  }
  std::vector<std::string> voters;
  auto walk = votes.WalkPrefix(ctx_, "p\0"s);
  while (walk.Next()) {
    EXPECT_EQ(std::get<0>(walk.Key()), "p\0"s);
    EXPECT_EQ(walk.Value(), 2);
    voters.push_back(std::get<1>(walk.Key()));
  }
  ASSERT_TRUE(walk.Error().ok()) << walk.Error().text();
  EXPECT_EQ(voters, (std::vector<std::string>{"alice", "bob", "carol"}));

  // Pages of 5 over all 12 entries: 5, 5, 2, in order, nothing lost.
  std::vector<VoteKey> seen;
  std::optional<VoteKey> next;
  std::vector<size_t> sizes;
  do {
    auto w = votes.Walk(ctx_);
    // Each page opens a fresh walk, so `next` must name the first entry not yet handed out. Were
    // it the last one returned, pages would overlap and `seen` would hold more than 12. It is
    // empty after the final page, which ends the loop.
    if (next) w.StartAt(*next);
    Result<MapPage<VoteKey, int64_t>> page = w.Take(5);
    ASSERT_TRUE(page.ok()) << page.err().text();
    sizes.push_back(page->entries.size());
    for (auto& [k, v] : page->entries) seen.push_back(k);
    next = page->next;
  } while (next);
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 5, 2}));
  ASSERT_EQ(seen.size(), 12u);
  // Compared as tuples, while the walk follows the encoded keys: the encoding has to preserve the
  // order of the parts even when they contain NUL bytes.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(TypedStateTest, AWalkStopsOnForeignBytesAndOnFailure) {
  const Map<VoteKey, int64_t> votes("v/");
  ASSERT_TRUE(votes.Set(ctx_, {"p", "alice"}, 1).ok());
  // Written past the map, so the key lacks the bytes that end its first part. 'q' sorts after 'p',
  // so alice's entry is read before the walk reaches it.
  ASSERT_TRUE(ctx_.PutObject("v/q-no-terminator", "1").ok());
  auto walk = votes.Walk(ctx_);
  ASSERT_TRUE(walk.Next());
  EXPECT_FALSE(walk.Next());
  EXPECT_EQ(walk.Error().text(), "bad stored key v/q-no-terminator");

  ASSERT_TRUE(ctx_.PutObject("v/q-no-terminator", "").ok());
  ASSERT_TRUE(ctx_.DeleteObject("v/q-no-terminator").ok());
  // StateKey builds a well-formed key, so here only the value is at fault.
  ASSERT_TRUE(ctx_.PutObject(votes.StateKey({"p", "bob"}), "one").ok());
  auto bad_value = votes.WalkPrefix(ctx_, "p");
  Result<MapPage<VoteKey, int64_t>> page = bad_value.Take(10);
  // Alice's entry is good and comes first, yet Take reports the error instead of a partial page.
  // The message also shows the key layout: the first part, the bytes 00 01, then the last part.
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.err().text(), "bad stored value at key v/p\\x00\\x01bob: not a base-10 integer");

  Err down = Err::FromRpc(RpcCode::kUnavailable, "down");
  ctx_.FailNext("NewIterator", down);
  auto failing = votes.Walk(ctx_);
  // A failure to open the iterator does not surface from Walk; the caller sees a false Next and
  // finds the cause, unchanged, in Error.
  EXPECT_FALSE(failing.Next());
  EXPECT_TRUE(failing.Error().SameAs(down));
}

// InclusiveLimitContext: a node whose walks hand back the limit key too.
class InclusiveLimitContext : public MemoryContext {
 public:
  using MemoryContext::MemoryContext;
  // Appending a NUL gives the smallest key greater than `limit`, so an end-exclusive walk now
  // takes in the limit itself: "r0" becomes "r0\0". An empty limit is passed on empty, since a
  // lone NUL would be a real bound.
  std::unique_ptr<Iterator> NewIterator(std::string_view start, std::string_view limit) override {
    return MemoryContext::NewIterator(start, limit.empty() ? "" : std::string(limit) + '\0');
  }
};

TEST_F(TypedStateTest, AWalkEndsBeforeTheLimitEvenWhenTheNodeHandsItBack) {
  state_.Put("r/a", "1");
  state_.Put("r0", "not in the map");  // PrefixEnd("r/")
  InclusiveLimitContext ctx(state_);
  auto walk = Map<std::string, std::string>("r/").Walk(ctx);
  ASSERT_TRUE(walk.Next());
  EXPECT_EQ(walk.Key(), "a");
  // The walk has to compare keys with its own limit. "r0" lies outside the map, so it ends the
  // walk quietly instead of being reported as a bad stored key.
  EXPECT_FALSE(walk.Next());
  EXPECT_TRUE(walk.Error().ok()) << walk.Error().text();
}

}  // namespace
}  // namespace tarvik::code
