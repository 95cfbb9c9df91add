#include "code/json.h"

#include <gtest/gtest.h>

#include "code/context.h"  // FormatLog

namespace tarvik::code {
namespace {

TEST(JsonTest, CompactAndStrict) {
  nlohmann::json v = {{"b", 1}, {"a", {true, nullptr, "x<y"}}};
  Result<std::string> r = EncodeJSON(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, R"({"a":[true,null,"x<y"],"b":1})");

  Result<std::string> bad = EncodeJSON(nlohmann::json("\xff"));
  EXPECT_TRUE(bad.err.failed());
  EXPECT_NE(bad.err.text().find("UTF-8"), std::string::npos) << bad.err.text();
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
    EXPECT_EQ(r.value, c.want);
  }
}

TEST(JsonTest, FormatLogIsTypeSafe) {
  EXPECT_EQ(FormatLog("%s has %d items", std::string("cart"), 3), "cart has 3 items");
  EXPECT_EQ(FormatLog("%x", 255), "ff");
  EXPECT_EQ(FormatLog("100%%"), "100%");
  EXPECT_EQ(FormatLog("%d", std::string("x")).rfind("%d %!(", 0), 0u);
}

}  // namespace
}  // namespace tarvik::code
