/*
 * Checks the response builders field by field, the older names against the newer ones, and the
 * status at which a response stops counting as a success.
 */
#include "tarvik/response.h"

#include <gtest/gtest.h>

namespace tarvik::code {
namespace {

TEST(ResponseTest, Builders) {
  EXPECT_EQ(OK(""), (Response{200, "", ""}));
  // The explicit length keeps the zero byte; built from the bare literal, the string would end
  // after "a".
  EXPECT_EQ(OK(std::string("a\0b", 3)), (Response{200, "", std::string("a\0b", 3)}));
  EXPECT_EQ(Errors(""), (Response{500, "", ""}));
  EXPECT_EQ(Errors("boom"), (Response{500, "boom", ""}));
  EXPECT_EQ(Error(Err::New("x")), (Response{500, "x", ""}));
  // The new names answer what the old ones did.
  EXPECT_EQ(Fail("boom"), Errors("boom"));
  // The remote code Unavailable shows up in the message alone, and the status is the usual 500.
  EXPECT_EQ(FailWith(Err::FromRpc(RpcCode::kUnavailable, "down")),
            (Response{500, "rpc error: code = Unavailable desc = down", ""}));
  EXPECT_EQ(FailWith(ErrPermissionDenied).Message,
            "you do not have permission to call this method");
}

TEST(ResponseTest, Threshold) {
  EXPECT_EQ(StatusOK, 200);
  EXPECT_EQ(StatusErrorThreshold, 400);
  EXPECT_EQ(StatusError, 500);
  EXPECT_TRUE(Succeeded(Response{399, "", ""}));
  EXPECT_FALSE(Succeeded(Response{400, "", ""}));
  // There is no lower bound: any status under 400 succeeds, even a negative one.
  EXPECT_TRUE(Succeeded(Response{-1, "", ""}));
}

}  // namespace
}  // namespace tarvik::code
