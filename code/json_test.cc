/*
 * Fixes the JSON text that contracts emit and store, byte for byte. The first tests encode plain
 * values, responses and big integers directly, with text that is not valid UTF-8 as the failing
 * input. The last one sends a small struct through an item with the JSON codec, so encoding,
 * storage and decoding run together and their errors pick up the key and the "json: " mark.
 */
#include "tarvik/json.h"

#include <gtest/gtest.h>
#include <tarvik/testing/memory_context.h>

#include "tarvik/item.h"

namespace tarvik::code {
namespace {

TEST(JsonTest, CompactAndStrict) {
  nlohmann::json v = {{"b", 1}, {"a", {true, nullptr, "x<y"}}};
  Result<std::string> r = EncodeJSON(v);
  ASSERT_TRUE(r.ok());
  // Object keys come out sorted, whatever the order they were written in, and "<" is not escaped.
  EXPECT_EQ(r.value(), R"({"a":[true,null,"x<y"],"b":1})");

  Result<std::string> bad = EncodeJSON(nlohmann::json("\xff"));
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.err().text().find("UTF-8"), std::string::npos) << bad.err().text();
}

TEST(JsonTest, ResponseKeysAllPresentBodyInBase64) {
  struct Case {
    Response response;
    const char* want;
  } cases[] = {
      {Response{}, R"({"body":"","message":"","status":0})"},
      {OK("hi"), R"({"body":"aGk=","message":"","status":200})"},
      {OK("abc"), R"({"body":"YWJj","message":"","status":200})"},
      {OK(std::string("\xff\0", 2)), R"({"body":"/wA=","message":"","status":200})"},
      {Response{-1, "no \"x\"", "a"}, R"({"body":"YQ==","message":"no \"x\"","status":-1})"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = EncodeJSON(nlohmann::json(c.response));
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(r.value(), c.want);
  }
}

TEST(JsonTest, OKJSONAnswersTheTextOrTheEncoderError) {
  // The big integer becomes the string "3", while the plain int stays the number 0.
  EXPECT_EQ(OKJSON(nlohmann::json{{"yes", BigInt(3)}, {"no", 0}}), OK(R"({"no":0,"yes":"3"})"));
  Response bad = OKJSON(nlohmann::json("\xff"));
  EXPECT_EQ(bad.Status, 500);
  EXPECT_NE(bad.Message.find("UTF-8"), std::string::npos) << bad.Message;
  EXPECT_EQ(bad.Body, "");
}

TEST(JsonTest, BigIntIsAStringOfDigitsAndReadsIntegersToo) {
  BigInt huge = *BigInt::Parse("-123456789012345678901234567890");
  EXPECT_EQ(nlohmann::json(huge).dump(), R"("-123456789012345678901234567890")");
  EXPECT_EQ(nlohmann::json::parse(R"("-123456789012345678901234567890")").get<BigInt>(), huge);
  // The largest uint64_t, above the range of int64_t, so it takes the unsigned branch of
  // from_json.
  EXPECT_EQ(nlohmann::json::parse("18446744073709551615").get<BigInt>().String(),
            "18446744073709551615");
  EXPECT_EQ(nlohmann::json::parse("-5").get<BigInt>(), BigInt(-5));
  // In turn: a fraction, a string with an exponent, a null, and a string with a leading space.
  for (const char* bad : {"1.5", R"("1e3")", "null", R"(" 1")"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<BigInt>(), std::invalid_argument) << bad;
  }
}

struct Entry {
  std::string owner;
  BigInt amount;
};
void to_json(nlohmann::json& j, const Entry& e) { j = {{"owner", e.owner}, {"amount", e.amount}}; }
// at() throws when a key is missing, so an incomplete entry is refused instead of being read with
// a default amount.
void from_json(const nlohmann::json& j, Entry& e) {
  j.at("owner").get_to(e.owner);
  j.at("amount").get_to(e.amount);
}

TEST(JsonTest, JSONCodecStoresCompactJSONAndNamesWhatIsWrong) {
  testing::MemoryState state;
  testing::MemoryContext ctx(state);
  const Item<Entry, JSONCodec<Entry>> entry("e");
  ASSERT_TRUE(entry.Set(ctx, Entry{"alice", 7}).ok());
  EXPECT_EQ(*ctx.GetObject("e"), R"({"amount":"7","owner":"alice"})");
  EXPECT_EQ((*entry.Get(ctx))->owner, "alice");

  Err cannot = entry.Set(ctx, Entry{"\xff", 1});
  // rfind(text, 0) == 0 means "starts with": the prefix is pinned, and the encoder's own wording
  // after it is free to vary.
  EXPECT_EQ(cannot.text().rfind("cannot store value at key e: json: ", 0), 0u) << cannot.text();
  // Broken syntax, a missing key and a wrong type. The last makes BigInt's from_json throw
  // std::invalid_argument, which is not a JSON library exception, so the codec has to turn that
  // into a failure as well.
  for (const char* bad : {"{", R"({"owner":"bob"})", R"({"owner":"bob","amount":true})"}) {
    // Written straight to the state, past the codec, to plant text that Set would not produce.
    ASSERT_TRUE(ctx.PutObject("e", bad).ok());
    Result<std::optional<Entry>> got = entry.Get(ctx);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.err().text().rfind("bad stored value at key e: json: ", 0), 0u)
        << got.err().text();
  }
}

}  // namespace
}  // namespace tarvik::code
