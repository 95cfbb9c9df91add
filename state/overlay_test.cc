/*
 * Checks how an Overlay's reads combine buffered writes with committed state, with a map-backed
 * Reader as the committed side. A table of cases goes through Put and Delete and compares one
 * Range page as text; a second test looks at the cap handed down to the reader, and a third
 * follows Get, Take and Clear on one overlay. In each test the reader is declared before the
 * overlay, which keeps a reference to it and so must be destroyed first.
 */
#include "state/overlay.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarvik::state {
namespace {

// MapReader: committed state in a map; remembers the cap it was last asked for.
class MapReader : public Reader {
 public:
  explicit MapReader(std::map<std::string, std::string, std::less<>> data)
      : data_(std::move(data)) {}
  std::optional<std::string> Get(std::string_view key) override {
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }
  // The cap is tested before each item, so a cap of zero answers nothing. An empty limit has to
  // skip the limit test: every key is >= "", so the walk would otherwise end at its first item.
  std::vector<Item> Range(std::string_view start, std::string_view limit, size_t cap) override {
    asked_cap = cap;
    std::vector<Item> out;
    for (auto it = data_.lower_bound(start); it != data_.end() && out.size() < cap; ++it) {
      if (!limit.empty() && std::string_view(it->first) >= limit) break;
      out.emplace_back(it->first, it->second);
    }
    return out;
  }
  // Overwritten by each Range call, so a test must read it before asking for the next range.
  size_t asked_cap = 0;

 private:
  std::map<std::string, std::string, std::less<>> data_;
};

// Flattens a page to "key=value;" per item, so one string comparison checks order, count and
// values together; an empty page gives "".
std::string Keys(const std::vector<Item>& items) {
  std::string out;
  for (const auto& [key, value] : items) out += key + "=" + value + ";";
  return out;
}

constexpr size_t kNoCap = std::numeric_limits<size_t>::max();

// In the third case two deletes raise the cap of 2 to 4, the reader answers a to d, and dropping a
// and b still leaves the full page c, d. With a cap of 2 passed down unchanged, the page would
// come out empty.
TEST(OverlayTest, RangeMergesWritesOverCommittedState) {
  // The length is given because a string built from the bare literal would end at the zero byte
  // and be just "a".
  const std::string zero("a\0b", 3);
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> committed;
    WriteSet writes;
    std::string start, limit;
    size_t cap;
    std::string want;
  } cases[] = {
      {"puts replace and add, a delete hides",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}},
       {{"b", "22"}, {"c", std::nullopt}, {"bb", "new"}},
       "",
       "",
       3,
       "a=1;b=22;bb=new;"},
      {"next page after a buffered key",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}},
       {{"b", "22"}, {"c", std::nullopt}, {"bb", "new"}},
       "bb\x01",
       "",
       3,
       "d=4;"},
      {"deletes do not shorten a full page",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}},
       {{"a", std::nullopt}, {"b", std::nullopt}},
       "",
       "",
       2,
       "c=3;d=4;"},
      {"limit excludes a buffered put at the limit",
       {{"a", "1"}},
       {{"b", "x"}, {"c", "y"}},
       "a",
       "c",
       10,
       "a=1;b=x;"},
      {"writes before start are not seen",
       {{"b", "2"}},
       {{"a", "x"}, {"a\x01", std::nullopt}},
       "b",
       "",
       10,
       "b=2;"},
      {"delete of an absent key changes nothing",
       {{"a", "1"}},
       {{"zz", std::nullopt}},
       "",
       "",
       10,
       "a=1;"},
      {"keys are bytes in byte order",
       {{"a", "1"}, {"a\x01", "3"}},
       {{zero, "2"}, {"\xff", "4"}},
       "",
       "",
       10,
       "a=1;" + zero + "=2;a\x01=3;\xff=4;"},
      {"cap zero answers nothing", {{"a", "1"}}, {{"b", "2"}}, "", "", 0, ""},
      {"no cap with deletes answers everything",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       {{"a", std::nullopt}, {"d", "4"}},
       "",
       "",
       kNoCap,
       "b=2;c=3;d=4;"},
  };
  for (const auto& c : cases) {
    MapReader committed(c.committed);
    Overlay overlay(committed);
    // The writes arrive in key order, not as listed in the case; each key occurs once, so the
    // order cannot change the outcome.
    for (const auto& [key, value] : c.writes) {
      if (value) {
        overlay.Put(key, *value);
      } else {
        overlay.Delete(key);
      }
    }
    EXPECT_EQ(Keys(overlay.Range(c.start, c.limit, c.cap)), c.want) << c.name;
  }
}

TEST(OverlayTest, RangeAsksForOneMoreItemPerHiddenKeyWithoutOverflow) {
  MapReader committed({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  Overlay overlay(committed);
  overlay.Delete("a");
  overlay.Delete("b");
  overlay.Delete("z");  // outside the range asked below: hides nothing there
  // Deletes of a and b lie below the limit, so the cap of 1 becomes 1 + 2 = 3.
  overlay.Range("", "c\x01", 1);
  EXPECT_EQ(committed.asked_cap, 3u);
  // Without bounds all three deletes count, and adding 3 to the largest size_t would wrap to 2;
  // the cap must stay at the maximum.
  overlay.Range("", "", kNoCap);
  EXPECT_EQ(committed.asked_cap, kNoCap);
}

TEST(OverlayTest, ReadsSeeOwnWritesUntilTakenOrCleared) {
  MapReader committed({{"kept", "old"}, {"gone", "old"}});
  Overlay overlay(committed);
  overlay.Put("kept", "new");
  overlay.Delete("gone");
  overlay.Put("empty", "");
  EXPECT_EQ(overlay.Get("kept"), "new");
  EXPECT_EQ(overlay.Get("gone"), std::nullopt);
  EXPECT_EQ(overlay.Get("empty"), "");  // an empty value is a value
  EXPECT_EQ(overlay.Get("absent"), std::nullopt);
  EXPECT_EQ(committed.Get("kept"), "old");  // nothing reaches the committed state by itself

  overlay.Put("gone", "back");  // the last write of a key wins
  overlay.Delete("empty");
  // A delete stays in the set as nullopt instead of erasing the entry, since the owner must still
  // learn that the key is to be removed.
  WriteSet want{{"empty", std::nullopt}, {"gone", "back"}, {"kept", "new"}};
  EXPECT_EQ(overlay.writes(), want);
  EXPECT_EQ(overlay.Take(), want);
  EXPECT_TRUE(overlay.writes().empty());
  EXPECT_EQ(overlay.Get("kept"), "old");

  overlay.Put("kept", "again");
  overlay.Clear();
  EXPECT_EQ(overlay.Get("kept"), "old");
  EXPECT_EQ(Keys(overlay.Range("", "", 10)), "gone=old;kept=old;");
}

}  // namespace
}  // namespace tarvik::state
