/*
 * Checks the in-memory store for single and batched writes, for writers on several threads, and
 * for the order and bounds of range reads.
 */
#include "tarvik/testing/memory_state.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tarvik::testing {
namespace {

TEST(MemoryState, PutGetDeleteApply) {
  MemoryState state;
  EXPECT_EQ(state.Get("a"), std::nullopt);
  state.Put("a", "1");
  // The explicit lengths keep the zero bytes, which a plain literal would end at.
  state.Put(std::string("z\0b", 3), std::string("\xff\0", 2));
  EXPECT_EQ(state.Get("a"), "1");
  EXPECT_EQ(state.Get(std::string("z\0b", 3)), std::string("\xff\0", 2));
  // The batch both deletes "a" and adds "b"; deleting a missing key next must change nothing.
  state.Apply({{"a", std::nullopt}, {"b", "2"}});
  state.Delete("missing");
  EXPECT_EQ(state.Dump(), (std::map<std::string, std::string>{
                              {"b", "2"}, {std::string("z\0b", 3), std::string("\xff\0", 2)}}));
}

TEST(MemoryState, SafeForConcurrentWriters) {
  MemoryState state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 200; ++i)
        state.Put("k" + std::to_string(t) + "_" + std::to_string(i), "v");
    });
  }
  // The joins come first so that Dump sees every write: 4 threads with 200 distinct keys each make
  // 800.
  for (auto& th : threads) th.join();
  EXPECT_EQ(state.Dump().size(), 800u);
}

TEST(MemoryState, RangeIsByteOrderedAndCapped) {
  MemoryState state;
  const std::string zero("a\0b", 3);
  // Bytes compare as unsigned, so "\xff" sorts last; "a" precedes its own extensions, and 0x00
  // comes before 0x01.
  state.Apply({{"b", "2"}, {zero, "z"}, {"a", "1"}, {"\xff", "ff"}, {"a\x01", "x"}});
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(state.Range("", "", 100),
            (Items{{"a", "1"}, {zero, "z"}, {"a\x01", "x"}, {"b", "2"}, {"\xff", "ff"}}));
  // The start key is included and the limit key is not, so "\xff" drops out.
  EXPECT_EQ(state.Range("a\x01", "\xff", 100), (Items{{"a\x01", "x"}, {"b", "2"}}));
  EXPECT_EQ(state.Range("", "", 2), (Items{{"a", "1"}, {zero, "z"}}));
  EXPECT_TRUE(state.Range("", "", 0).empty());
}

}  // namespace
}  // namespace tarvik::testing
