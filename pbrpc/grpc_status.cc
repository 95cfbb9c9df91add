/*
 * Turns a grpc::Status into a code::Err and a code with its message back into a grpc::Status,
 * casting the number instead of looking it up. The static_asserts run over the codes 0 to 16 and
 * stop the build if a pair differs, which is what both casts rest on.
 */
#include "pbrpc/grpc_status.h"

namespace tarvik::pbrpc {
namespace {

// The enums are distinct types, so both sides are compared as int. An enumerator added to
// code::RpcCode needs its own assert below, since nothing checks that the list is complete.
constexpr bool SameCode(code::RpcCode ours, grpc::StatusCode theirs) {
  return static_cast<int>(ours) == static_cast<int>(theirs);
}

static_assert(SameCode(code::RpcCode::kOk, grpc::StatusCode::OK));
static_assert(SameCode(code::RpcCode::kCanceled, grpc::StatusCode::CANCELLED));
static_assert(SameCode(code::RpcCode::kUnknown, grpc::StatusCode::UNKNOWN));
static_assert(SameCode(code::RpcCode::kInvalidArgument, grpc::StatusCode::INVALID_ARGUMENT));
static_assert(SameCode(code::RpcCode::kDeadlineExceeded, grpc::StatusCode::DEADLINE_EXCEEDED));
static_assert(SameCode(code::RpcCode::kNotFound, grpc::StatusCode::NOT_FOUND));
static_assert(SameCode(code::RpcCode::kAlreadyExists, grpc::StatusCode::ALREADY_EXISTS));
static_assert(SameCode(code::RpcCode::kPermissionDenied, grpc::StatusCode::PERMISSION_DENIED));
static_assert(SameCode(code::RpcCode::kResourceExhausted, grpc::StatusCode::RESOURCE_EXHAUSTED));
static_assert(SameCode(code::RpcCode::kFailedPrecondition, grpc::StatusCode::FAILED_PRECONDITION));
static_assert(SameCode(code::RpcCode::kAborted, grpc::StatusCode::ABORTED));
static_assert(SameCode(code::RpcCode::kOutOfRange, grpc::StatusCode::OUT_OF_RANGE));
static_assert(SameCode(code::RpcCode::kUnimplemented, grpc::StatusCode::UNIMPLEMENTED));
static_assert(SameCode(code::RpcCode::kInternal, grpc::StatusCode::INTERNAL));
static_assert(SameCode(code::RpcCode::kUnavailable, grpc::StatusCode::UNAVAILABLE));
static_assert(SameCode(code::RpcCode::kDataLoss, grpc::StatusCode::DATA_LOSS));
static_assert(SameCode(code::RpcCode::kUnauthenticated, grpc::StatusCode::UNAUTHENTICATED));

}  // namespace

code::Err ErrFromStatus(const grpc::Status& status) {
  // A default Err means success, so a message on an OK status is dropped. For failures just the
  // code and message carry over, not the status's binary error details.
  if (status.ok()) return {};
  return code::Err::FromRpc(static_cast<code::RpcCode>(status.error_code()),
                            status.error_message());
}

grpc::Status ToGrpcStatus(code::RpcCode code, const std::string& message) {
  return grpc::Status(static_cast<grpc::StatusCode>(code), message);
}

}  // namespace tarvik::pbrpc
