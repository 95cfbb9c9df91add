/*
 * Checks the status conversion in both directions: success stays success, and each failing case
 * goes from code and message to a grpc::Status and from there to an Err, whose code and full text
 * are compared.
 */
#include "pbrpc/grpc_status.h"

#include <gtest/gtest.h>

namespace tarvik::pbrpc {
namespace {

TEST(GrpcStatusTest, OkIsSuccessBothWays) {
  EXPECT_TRUE(ErrFromStatus(grpc::Status::OK).ok());
  EXPECT_TRUE(ToGrpcStatus(code::RpcCode::kOk, "").ok());
}

// The empty message case pins the text's trailing "desc = ", space included.
TEST(GrpcStatusTest, FailureKeepsCodeAndMessageBothWays) {
  struct Case {
    code::RpcCode code;
    const char* message;
    const char* text;
  } cases[] = {
      {code::RpcCode::kCanceled, "gone", "rpc error: code = Canceled desc = gone"},
      {code::RpcCode::kNotFound, "", "rpc error: code = NotFound desc = "},
      {code::RpcCode::kUnauthenticated, "who", "rpc error: code = Unauthenticated desc = who"},
      // The framework's own wording is not this conversion's to change; only
      // the bridge rewords its reply-size refusal.
      {code::RpcCode::kResourceExhausted, "Received message larger than max (5 vs. 4)",
       "rpc error: code = ResourceExhausted desc = Received message larger than max (5 vs. 4)"},
  };
  for (const auto& c : cases) {
    grpc::Status status = ToGrpcStatus(c.code, c.message);
    // The two enums have no common comparison, so the codes are compared as int; c.text labels the
    // failing case.
    EXPECT_EQ(static_cast<int>(status.error_code()), static_cast<int>(c.code)) << c.text;
    EXPECT_EQ(status.error_message(), c.message) << c.text;
    code::Err e = ErrFromStatus(status);
    EXPECT_EQ(e.rpc_code(), c.code) << c.text;
    EXPECT_EQ(e.text(), c.text);
  }
}

}  // namespace
}  // namespace tarvik::pbrpc
