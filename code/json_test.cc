#include "tarvik/json.h"

#include <gtest/gtest.h>

namespace tarvik::code {
namespace {

TEST(JsonTest, CompactAndStrict) {
  nlohmann::json v = {{"b", 1}, {"a", {true, nullptr, "x<y"}}};
  Result<std::string> r = EncodeJSON(v);
  ASSERT_TRUE(r.ok());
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

}  // namespace
}  // namespace tarvik::code
