// The syscall bridge: one Syscall method call from a contract program to the
// node over a client channel.
//
//   std::shared_ptr<grpc::Channel> node = MakeSyscallChannel("dns:///host:7000");
//   code::Err e = CallSyscall(*node, "GetCallArgs", request, &reply);
//
// The channel is shared by every call of the process (gRPC multiplexes
// them); CallSyscall keeps no state and may run on many threads at once.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/channel.h>

#include <memory>
#include <string>
#include <string_view>

#include "pbrpc/wire.h"
#include "tarvik/err.h"

namespace tarvik::driver::native {

// MakeSyscallChannel: the client channel to `target` ("host:port") with the
// program's settings: the size limits of pbrpc/wire.h, no HTTP proxy. It connects
// in the background.
std::shared_ptr<grpc::Channel> MakeSyscallChannel(const std::string& target);

// CallSyscall: one unary call "/tarvik.contract.svc.Syscall/<method>" on
// `channel`, no deadline, no metadata, failing fast while the channel is
// down. A request whose text fields are not valid UTF-8 is refused before
// anything is sent. On failure `response` is not to be read.
code::Err CallSyscall(grpc::Channel& channel, std::string_view method,
                      const google::protobuf::MessageLite& request,
                      google::protobuf::MessageLite* response);

// DecodeReply: decodes a Syscall reply into `response`. A reply that does
// not decode answers Internal, "grpc: failed to unmarshal the received
// message " and the decoder's text: kDecodeInvalidUtf8 when a text field is
// not valid UTF-8, kDecodeInvalidWire for anything else. On failure
// `response` holds what was read before the fault and is not to be read.
code::Err DecodeReply(std::string_view bytes, google::protobuf::MessageLite* response);

}  // namespace tarvik::driver::native
