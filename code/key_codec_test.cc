/*
 * Checks that typed keys become bytes whose order is the order of the keys, and that they can be
 * read back. Fixed examples pin the stored bytes. A generated set of awkward keys then shows that
 * sorting by value and by bytes agree, that decoding undoes encoding, and that a prefix of leading
 * parts matches just the keys that have those parts. The last test feeds the decoder bytes that no
 * key encodes to.
 */
#include "tarvik/key_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "code/escape.h"

namespace tarvik::code {
namespace {

using std::string_literals::operator""s;

TEST(KeyCodecTest, BytesOfEachPart) {
  // The stored format: these bytes must never change.
  EXPECT_EQ(EncodeKey("home"s), "home");
  EXPECT_EQ(EncodeKey("a\0b"s), "a\0b"s);  // the last part is raw
  // Integers are big-endian, and signed ones have the sign bit flipped: 1 starts with 0x80 and -1
  // with 0x7f, so negative numbers sort first when bytes are compared.
  EXPECT_EQ(EncodeKey(int64_t{1}), "\x80\0\0\0\0\0\0\x01"s);
  EXPECT_EQ(EncodeKey(int64_t{-1}), "\x7f\xff\xff\xff\xff\xff\xff\xff"s);
  EXPECT_EQ(EncodeKey(uint16_t{0x0102}), "\x01\x02"s);
  EXPECT_EQ(EncodeKey(int8_t{-128}), "\0"s);
  // A text that is not the last part has its zero byte written as 00 ff and ends with 00 01; the
  // last part, "x", follows raw.
  EXPECT_EQ(EncodeKey(std::tuple<std::string, std::string>{"p\0"s, "x"}), "p\0\xff\0\x01x"s);
  // An empty text is just its terminator, 00 01; the int32_t 2 follows as 80 00 00 02.
  EXPECT_EQ(EncodeKey(std::tuple<std::string, int32_t>{"", 2}), "\0\x01\x80\0\0\x02"s);
  // A tuple inside a tuple adds its parts in place.
  EXPECT_EQ(
      EncodeKey(std::tuple<std::tuple<std::string, std::string>, std::string>{{"a", "b"}, "c"}),
      EncodeKey(std::tuple<std::string, std::string, std::string>{"a", "b", "c"}));
}

using Key = std::tuple<std::string, int64_t, std::string>;

// Gives 12 texts x 7 numbers x 3 endings = 252 keys. The texts include the codec's own escape and
// terminator bytes, and texts that are prefixes of one another, where a careless encoding would
// misorder or collide.
std::vector<Key> Keys() {
  std::vector<std::string> texts = {"",  "a",     "a\0"s,      "a\0\0"s, "a\x01"s,  "ab",
                                    "b", "\xff"s, "\xff\xff"s, "\0"s,    "\0\xff"s, "\0\x01"s};
  std::vector<int64_t> numbers = {std::numeric_limits<int64_t>::min(), -256, -1, 0, 1, 255,
                                  std::numeric_limits<int64_t>::max()};
  std::vector<Key> keys;
  for (const std::string& a : texts) {
    for (int64_t n : numbers) {
      for (const std::string& c : {""s, "z"s, "\0"s}) keys.emplace_back(a, n, c);
    }
  }
  return keys;
}

TEST(KeyCodecTest, ByteOrderIsKeyOrderAndEveryKeyComesBack) {
  std::vector<Key> by_value = Keys();
  std::vector<Key> by_bytes = by_value;
  std::sort(by_value.begin(), by_value.end());
  // std::string compares its characters as unsigned bytes, so 0xff sorts last here.
  std::sort(by_bytes.begin(), by_bytes.end(),
            [](const Key& x, const Key& y) { return EncodeKey(x) < EncodeKey(y); });
  ASSERT_EQ(by_value, by_bytes);
  for (const Key& k : by_value) {
    EXPECT_EQ(DecodeKey<Key>(EncodeKey(k)), k) << PrintableBytes(EncodeKey(k));
  }
}

TEST(KeyCodecTest, APrefixOfLeadingPartsMatchesExactlyTheirKeys) {
  std::vector<Key> keys = Keys();
  for (const Key& prefix_key : keys) {
    // The prefix includes the terminator of the text: for "a" it is 61 00 01, which the key of
    // "ab", starting 61 62, does not match.
    std::string one = EncodeKeyPrefix<Key>(std::get<0>(prefix_key));
    std::string two = EncodeKeyPrefix<Key>(std::get<0>(prefix_key), std::get<1>(prefix_key));
    for (const Key& k : keys) {
      std::string bytes = EncodeKey(k);
      EXPECT_EQ(bytes.starts_with(one), std::get<0>(k) == std::get<0>(prefix_key))
          << PrintableBytes(bytes) << " under " << PrintableBytes(one);
      EXPECT_EQ(bytes.starts_with(two), std::get<0>(k) == std::get<0>(prefix_key) &&
                                            std::get<1>(k) == std::get<1>(prefix_key))
          << PrintableBytes(bytes) << " under " << PrintableBytes(two);
    }
  }
}

TEST(KeyCodecTest, BytesNoKeyHasAreRefused) {
  using Pair = std::tuple<std::string, std::string>;
  EXPECT_EQ(DecodeKey<int64_t>("\x80\0\0\0\0\0\0"s), std::nullopt);      // short
  EXPECT_EQ(DecodeKey<int64_t>("\x80\0\0\0\0\0\0\0\0"s), std::nullopt);  // left over
  EXPECT_EQ(DecodeKey<Pair>("ab"s), std::nullopt);                       // no terminator
  EXPECT_EQ(DecodeKey<Pair>("a\0"s), std::nullopt);                      // cut escape
  EXPECT_EQ(DecodeKey<Pair>("a\0\x02"
                            "b"s),
            std::nullopt);                                  // bad escape
  EXPECT_EQ(DecodeKey<Pair>("a\0\x01"s), (Pair{"a", ""}));  // empty last part
  // A lone string is a last part and so raw, which makes no bytes at all a valid key.
  EXPECT_EQ(DecodeKey<std::string>(""), "");
}

}  // namespace
}  // namespace tarvik::code
