// The one conversion between gRPC's status and the runtime's error value,
// both ways, for the program's bridge and the node's side alike.
//
//   code::Err e = ErrFromStatus(stub->Ping(&context, request, &reply));
//   return ToGrpcStatus(code::RpcCode::kNotFound, "no such key");
//
// code::RpcCode holds gRPC's codes with their numeric values (code/ stays
// free of gRPC headers); grpc_status.cc checks each value against
// grpc::StatusCode at compile time, so the casts here cannot drift.
#pragma once

#include <grpcpp/support/status.h>

#include <string>

#include "tarvik/err.h"

namespace tarvik::pbrpc {

// ErrFromStatus: success for an OK status; otherwise a failed remote call
// with the status's code and its message unchanged
// ("rpc error: code = <Name> desc = <message>").
code::Err ErrFromStatus(const grpc::Status& status);

// ToGrpcStatus: the status with `code` and `message` (kOk: an OK status).
grpc::Status ToGrpcStatus(code::RpcCode code, const std::string& message);

}  // namespace tarvik::pbrpc
