/*
 * Pins the behaviour of error values and of the result type that wraps them. An error comes from
 * local text, from a remote status code or from a shared constant, and the tests fix its exact
 * text, its code and its identity. The absence test sets the rule that stored-state reads lean on
 * to tell a missing key from a broken read. The last test takes a result through both states and
 * checks that reaching for the value of a failure throws.
 */
#include "tarvik/err.h"

#include <gtest/gtest.h>

namespace tarvik::code {
namespace {

TEST(ErrTest, SuccessAndFailure) {
  Err ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.text(), "");
  Err e = Err::New("x");
  EXPECT_TRUE(e.failed());
  EXPECT_EQ(e.text(), "x");
  // A local failure keeps the code kOk, so rpc_code() cannot tell it from a success; ask failed()
  // or ok().
  EXPECT_EQ(e.rpc_code(), RpcCode::kOk);
}

TEST(ErrTest, RpcTextUsesUpperCamelCodeNames) {
  struct Case {
    RpcCode code;
    const char* text;
  } cases[] = {
      {RpcCode::kCanceled, "rpc error: code = Canceled desc = gone"},
      {RpcCode::kNotFound, "rpc error: code = NotFound desc = gone"},
      {RpcCode::kResourceExhausted, "rpc error: code = ResourceExhausted desc = gone"},
      {RpcCode::kUnavailable, "rpc error: code = Unavailable desc = gone"},
      {RpcCode::kUnauthenticated, "rpc error: code = Unauthenticated desc = gone"},
  };
  for (const Case& c : cases) {
    Err e = Err::FromRpc(c.code, "gone");
    EXPECT_EQ(e.text(), c.text);
    EXPECT_EQ(e.rpc_code(), c.code);
  }
}

TEST(ErrTest, SharedValuesHaveExactTextsAndIdentity) {
  EXPECT_EQ(ErrMissingInitiator.text(), "missing initiator");
  EXPECT_EQ(ErrPermissionDenied.text(), "you do not have permission to call this method");
  EXPECT_EQ(ErrBalanceLow.text(), "balance not enough");
  Err copy = ErrBalanceLow;
  EXPECT_TRUE(copy.SameAs(ErrBalanceLow));
  // Identity is not text: a new error with the very same words is a different error, while the
  // copy above still counts as the shared one.
  EXPECT_FALSE(Err::New("balance not enough").SameAs(ErrBalanceLow));
  EXPECT_FALSE(ErrMissingInitiator.SameAs(ErrPermissionDenied));
}

TEST(ErrTest, OnlyNotFoundAndUnknownMeanAbsent) {
  EXPECT_FALSE(MeansAbsent(Err()));
  EXPECT_FALSE(MeansAbsent(Err::New("marshaling failed"))) << "made locally, nothing was asked";
  // Every code of a remote failure, in order.
  for (int i = 1; i <= static_cast<int>(RpcCode::kUnauthenticated); ++i) {
    RpcCode c = static_cast<RpcCode>(i);
    // kUnknown counts as absent too, so ReadStored answers an empty optional for it, while a code
    // such as kUnavailable stays a failure.
    bool want = c == RpcCode::kNotFound || c == RpcCode::kUnknown;
    EXPECT_EQ(MeansAbsent(Err::FromRpc(c, "x")), want) << RpcCodeName(c);
  }
}

TEST(ResultTest, HoldsAValueOrAFailureAndChecksEveryReach) {
  Result<std::string> good = std::string("v");
  ASSERT_TRUE(good.ok());
  EXPECT_TRUE(good.err().ok());
  EXPECT_EQ(*good, "v");
  EXPECT_EQ(good->size(), 1u);
  EXPECT_EQ(good.value_or("w"), "v");

  Result<std::string> bad = Err::FromRpc(RpcCode::kNotFound, "no value for the key");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err().rpc_code(), RpcCode::kNotFound);
  EXPECT_EQ(bad.value_or("w"), "w");
  try {
    (void)bad.value();
    ADD_FAILURE() << "the value of a failure was handed back";
  } catch (const BadResultAccess& e) {
    EXPECT_STREQ(
        e.what(),
        "value of a failed result: rpc error: code = NotFound desc = no value for the key");
    // The exception carries the original error, identity included, so a handler can still compare
    // it with a shared value.
    EXPECT_TRUE(e.err().SameAs(bad.err()));
  }
  // The operators and the rvalue form of value() are separate ways in, and each must make the
  // check itself.
  EXPECT_THROW((void)*bad, BadResultAccess);
  EXPECT_THROW((void)bad->size(), BadResultAccess);
  EXPECT_THROW((void)std::move(bad).value(), BadResultAccess);

  // A success Err carries no value: the result is a failure that says so.
  Result<int> empty = Err();
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.err().text(), "a result made from a success holds no value");
}

}  // namespace
}  // namespace tarvik::code
