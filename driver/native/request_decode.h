// DecodeNativeCodeRequest: how a contract program reads a NativeCode request
// off the wire, with the node's own failure texts.
//
//   grpc::Status status = DecodeNativeCodeRequest(&received, &request);
//   if (!status.ok()) return Finish(status);   // the operation never runs
//
// A request over kMaxReceiveBytes answers ResourceExhausted "grpc: received
// message larger than max (N vs. 4194304)"; bytes that do not decode, or no
// message at all, answer Internal "grpc: error unmarshalling request: ...".
// The buffer is left to the caller.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

namespace tarvik::driver::native {

grpc::Status DecodeNativeCodeRequest(grpc::ByteBuffer* buffer,
                                     google::protobuf::MessageLite* message);

}  // namespace tarvik::driver::native
