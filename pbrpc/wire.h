// What a contract program and the node agree on over gRPC, beyond the
// messages: the size limits of a contract program, the full method paths of
// both services, and the bridge's own failure text for a request it cannot
// encode. Plain constants, no gRPC headers, so the node's side and the
// in-memory context can use the very same values.
//
//   UnaryCall(channel, std::string(kCallPath), request, &reply);
//   std::string path = std::string(kSyscallPathPrefix) + "GetObject";
#pragma once

#include <string_view>

namespace tarvik::pbrpc {

// The largest message a contract program accepts (a NativeCode request or a
// Syscall reply), and the largest it sends.
inline constexpr int kMaxReceiveBytes = 4 * 1024 * 1024;
inline constexpr int kMaxSendBytes = 2147483647;

// Full method paths of the NativeCode service. The server registers them as
// C strings, so each is a whole literal; the prefix is cut from the first.
inline constexpr std::string_view kCallPath = "/tarvik.contract.svc.NativeCode/Call";
inline constexpr std::string_view kPingPath = "/tarvik.contract.svc.NativeCode/Ping";
inline constexpr std::string_view kNativeCodePathPrefix =
    kCallPath.substr(0, kCallPath.rfind('/') + 1);
static_assert(kPingPath.substr(0, kNativeCodePathPrefix.size()) == kNativeCodePathPrefix);

// Prefix of every system-call method path.
inline constexpr std::string_view kSyscallPathPrefix = "/tarvik.contract.svc.Syscall/";

// The bridge's failure, with code Internal, for a request whose text fields
// are not valid UTF-8; nothing has been sent when it is answered.
inline constexpr std::string_view kMarshalInvalidUtf8 =
    "grpc: error while marshaling: string field contains invalid UTF-8";

// A NativeCode request that does not decode is answered Internal with this
// prefix followed by the decoder's text.
inline constexpr std::string_view kUnmarshalRequestPrefix = "grpc: error unmarshalling request: ";

// A Syscall reply that does not decode fails with code Internal and this
// prefix followed by the decoder's text: one of the two below. The lite
// decoder gives no text of its own; these are the texts node operators know,
// the same for requests and replies.
inline constexpr std::string_view kUnmarshalReplyPrefix =
    "grpc: failed to unmarshal the received message ";
inline constexpr std::string_view kDecodeInvalidUtf8 = "string field contains invalid UTF-8";
inline constexpr std::string_view kDecodeInvalidWire =
    "proto: cannot parse invalid wire-format data";

}  // namespace tarvik::pbrpc
