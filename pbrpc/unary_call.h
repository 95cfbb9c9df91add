// UnaryCall: one unary gRPC call by full method path, with the request's
// bytes as they are and the reply's bytes as they come, through gRPC's
// public generic API (grpc::GenericStub). The syscall bridge, the node's
// NativeCode client and the tests that send hand-made requests all call
// through here.
//
//   grpc::ByteBuffer reply;
//   grpc::Status status = UnaryCall(channel, "/pkg.Service/Method", request, &reply);
//
// The call runs and is waited for on the calling thread, as a generated
// stub's blocking call is: no thread of gRPC's hands the answer over.
// Thread-safe: calls on one channel may overlap.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <string>

namespace tarvik::pbrpc {

// UnaryCall: calls the method at `path` on `channel` with `request` and fills
// `response` with the reply, which is not to be read when the call failed.
// `prepare`, when given, sets up the call's context before it starts (a
// deadline, compression); otherwise the call has no deadline and no
// metadata, and fails at once while the channel is down.
grpc::Status UnaryCall(const std::shared_ptr<grpc::ChannelInterface>& channel,
                       const std::string& path, const grpc::ByteBuffer& request,
                       grpc::ByteBuffer* response,
                       const std::function<void(grpc::ClientContext&)>& prepare = nullptr);

}  // namespace tarvik::pbrpc
