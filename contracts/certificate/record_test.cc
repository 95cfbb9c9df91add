/*
 * Pins the stored form in both directions: the encoders against literal JSON, the decoder against
 * encoder output, hand-written JSON and malformed input. Encoded text and error messages are
 * compared whole, so a change in member order, spacing, escaping or wording fails here.
 */
#include "contracts/certificate/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tarvik::contracts::certificate {
namespace {

// The two int64 bounds check that the sign and every digit are written. The last value is binary:
// its bytes 00 ff 3c become the four characters AP88, with no padding and no trace of the `<` that
// a JSON string would have to escape.
TEST(RecordTest, EncodesUserFile) {
  static const struct {
    int64_t timestamp;
    std::string hashval;
    std::string want;
  } kCases[] = {
      {0, "", R"({"Timestamp":0,"Hashval":""})"},
      {-5, "ab", R"({"Timestamp":-5,"Hashval":"YWI="})"},
      {std::numeric_limits<int64_t>::max(), "abc",
       R"({"Timestamp":9223372036854775807,"Hashval":"YWJj"})"},
      {std::numeric_limits<int64_t>::min(), std::string("\x00\xff<", 3),
       R"({"Timestamp":-9223372036854775808,"Hashval":"AP88"})"},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(EncodeUserFile(UserFile{tc.timestamp, tc.hashval}), tc.want) << tc.want;
  }
}

// The byte order case lists its keys as b, a, \xc3\xa9, B and expects B (0x42), a (0x61), b
// (0x62), then the one starting with 0xc3. The invalid owner is split into two literals because a
// hex escape takes every hex digit that follows, and `a` is one.
TEST(RecordTest, EncodesUser) {
  static const struct {
    const char* name;
    User user;
    std::string want;
  } kCases[] = {
      {"no files", {"alice", {}}, R"({"Owner":"alice","UserFiles":{}})"},
      {"empty owner", {"", {}}, R"({"Owner":"","UserFiles":{}})"},
      {"hashes in byte order",
       {"o", {{"b", {2, "b"}}, {"a", {1, "a"}}, {"\xc3\xa9", {3, "\xc3\xa9"}}, {"B", {4, "B"}}}},
       R"({"Owner":"o","UserFiles":{"B":{"Timestamp":4,"Hashval":"Qg=="},)"
       R"("a":{"Timestamp":1,"Hashval":"YQ=="},"b":{"Timestamp":2,"Hashval":"Yg=="},)"
       "\"\xc3\xa9\":{\"Timestamp\":3,\"Hashval\":\"w6k=\"}}}"},
      {"escaped owner and hash",
       {"a<b&c", {{"x\"y>", {-1, "x\"y>"}}}},
       R"({"Owner":"a\u003cb\u0026c","UserFiles":{"x\"y\u003e":{"Timestamp":-1,"Hashval":"eCJ5Pg=="}}})"},
      {"invalid owner bytes",
       {"\xff"
        "a",
        {}},
       R"({"Owner":"\ufffda","UserFiles":{}})"},
  };
  for (const auto& tc : kCases) {
    EXPECT_EQ(EncodeUser(tc.user), tc.want) << tc.name;
  }
}

TEST(RecordTest, DecodesWhatItEncodes) {
  User user{"a<b\n\xe2\x80\xa8",
            {{"h1", {std::numeric_limits<int64_t>::min(), "h1"}},
             {"\xf0\x9f\x98\x80", {std::numeric_limits<int64_t>::max(), "\xf0\x9f\x98\x80"}},
             {"h\\2", {0, "h\\2"}}}};
  // The upper bound is parsed as unsigned and the lower one as signed, so both branches of the
  // integer conversion are used.
  code::Result<User> back = DecodeUser(EncodeUser(user));
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back.value(), user);
}

TEST(RecordTest, DecodeKeepsHashvalApartFromKey) {
  // The key `k` and the bytes 00 ff differ, so a decoder that filled Hashval from the key would
  // fail here, though it would pass the round trip above.
  code::Result<User> back =
      DecodeUser(R"({"Owner":"o","UserFiles":{"k":{"Timestamp":-3,"Hashval":"AP8="}}})");
  ASSERT_TRUE(back.ok()) << back.err().text();
  // The explicit length 2 keeps the leading zero byte, at which a plain literal would end.
  EXPECT_EQ(back.value().UserFiles.at("k"), (UserFile{-3, std::string("\x00\xff", 2)}));
}

// The cases follow the order of the checks in DecodeUser, each input passing the earlier ones. The
// extra member fails on the count, while the lower-case names have the right count and fail on
// lookup. 9223372036854775808 still fits uint64, so it reaches the range check, not the type
// check.
TEST(RecordTest, DecodeNamesTheProblem) {
  const std::string kNotRecord = "Stored record is not a User record: ";
  static const struct {
    const char* name;
    std::string json;
    std::string want;
  } kCases[] = {
      {"empty", "", "Stored record is not JSON"},
      {"text", "hello", "Stored record is not JSON"},
      {"truncated", R"({"Owner":"o","UserFiles":{})", "Stored record is not JSON"},
      {"trailing bytes", R"({"Owner":"o","UserFiles":{}}x)", "Stored record is not JSON"},
      {"invalid utf-8 in a string", "{\"Owner\":\"\xff\",\"UserFiles\":{}}",
       "Stored record is not JSON"},
      {"array", "[]", kNotRecord + "not an object"},
      {"number", "5", kNotRecord + "not an object"},
      {"empty object", "{}", kNotRecord + "members must be exactly Owner and UserFiles"},
      {"no files", R"({"Owner":"o"})", kNotRecord + "members must be exactly Owner and UserFiles"},
      {"extra member", R"({"Owner":"o","UserFiles":{},"X":1})",
       kNotRecord + "members must be exactly Owner and UserFiles"},
      {"lower-case names", R"({"owner":"o","userfiles":{}})",
       kNotRecord + "members must be exactly Owner and UserFiles"},
      {"owner not string", R"({"Owner":1,"UserFiles":{}})", kNotRecord + "Owner is not a string"},
      {"files null", R"({"Owner":"o","UserFiles":null})",
       kNotRecord + "UserFiles is not an object"},
      {"entry not object", R"({"Owner":"o","UserFiles":{"h":1}})",
       kNotRecord + "a UserFiles entry is not an object of Timestamp and Hashval"},
      {"entry missing Hashval", R"({"Owner":"o","UserFiles":{"h":{"Timestamp":1}}})",
       kNotRecord + "a UserFiles entry is not an object of Timestamp and Hashval"},
      {"timestamp text", R"({"Owner":"o","UserFiles":{"h":{"Timestamp":"1","Hashval":""}}})",
       kNotRecord + "a Timestamp is not a 64-bit integer"},
      {"timestamp fraction", R"({"Owner":"o","UserFiles":{"h":{"Timestamp":1.5,"Hashval":""}}})",
       kNotRecord + "a Timestamp is not a 64-bit integer"},
      {"timestamp beyond int64",
       R"({"Owner":"o","UserFiles":{"h":{"Timestamp":9223372036854775808,"Hashval":""}}})",
       kNotRecord + "a Timestamp is not a 64-bit integer"},
      {"hashval not base64", R"({"Owner":"o","UserFiles":{"h":{"Timestamp":1,"Hashval":"a"}}})",
       kNotRecord + "a Hashval is not base64 text"},
      {"hashval not string", R"({"Owner":"o","UserFiles":{"h":{"Timestamp":1,"Hashval":[]}}})",
       kNotRecord + "a Hashval is not base64 text"},
  };
  for (const auto& tc : kCases) {
    code::Result<User> got = DecodeUser(tc.json);
    EXPECT_FALSE(got.ok()) << tc.name;
    EXPECT_EQ(got.err().text(), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace tarvik::contracts::certificate
