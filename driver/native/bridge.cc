#include "driver/native/bridge.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <utility>
#include <vector>

#include "driver/native/grpc_status.h"

namespace tarvik::driver::native {
namespace {

// FailedCall: the error of a failed Syscall call. A reply over
// kMaxReceiveBytes is refused by this process's own framework, not by the
// node, and in the framework's wording; the limit is the bridge's, so the
// bridge words the refusal as it words its send limit, in the node's
// lower-case "grpc: " form. The shared conversion stays a plain copy of the
// status: it also serves the node's side, where no such rewording is wanted.
code::Err FailedCall(const grpc::Status& status) {
  constexpr std::string_view kTooLarge = "Received message larger than max";
  std::string message = status.error_message();  // returned by value: keep it
  if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
      std::string_view(message).starts_with(kTooLarge)) {
    return ErrFromStatus(
        grpc::Status(status.error_code(),
                     "grpc: received message larger than max" + message.substr(kTooLarge.size())));
  }
  return ErrFromStatus(status);
}

}  // namespace

std::shared_ptr<grpc::Channel> MakeSyscallChannel(const std::string& target) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveBytes);
  args.SetMaxSendMessageSize(kMaxSendBytes);
  // The node is on this machine: never route through an HTTP proxy named in
  // the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
}

code::Err CallSyscall(grpc::Channel& channel, std::string_view method,
                      const google::protobuf::MessageLite& request,
                      google::protobuf::MessageLite* response) {
  size_t size = request.ByteSizeLong();
  if (size > static_cast<size_t>(kMaxSendBytes)) {
    return code::Err::FromRpc(code::RpcCode::kResourceExhausted,
                              "grpc: trying to send message larger than max (" +
                                  std::to_string(size) + " vs. " + std::to_string(kMaxSendBytes) +
                                  ")");
  }
  std::string bytes;
  request.SerializeToString(&bytes);
  // The C++ encoder writes text fields that are not valid UTF-8 (it only
  // logs them); its decoder refuses them. Decoding our own encoding into a
  // fresh message of the same type is the check, before anything is sent.
  std::unique_ptr<google::protobuf::MessageLite> check(request.New());
  if (!check->ParseFromString(bytes)) {
    return code::Err::FromRpc(code::RpcCode::kInternal, kMarshalInvalidUtf8);
  }
  grpc::Slice slice(std::move(bytes));
  grpc::ByteBuffer send(&slice, 1);
  grpc::ByteBuffer receive;

  std::string path(kSyscallPathPrefix);
  path += method;
  grpc::internal::RpcMethod rpc(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::ClientContext context;  // no deadline, no metadata, fails fast
  grpc::Status status = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(
      &channel, rpc, &context, send, &receive);
  if (!status.ok()) return FailedCall(status);

  std::vector<grpc::Slice> slices;
  if (!receive.Dump(&slices).ok()) {
    return code::Err::FromRpc(code::RpcCode::kInternal,
                              "grpc: failed to unmarshal the received message unreadable reply");
  }
  std::string reply;
  reply.reserve(receive.Length());
  for (const grpc::Slice& s : slices) {
    reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  if (!response->ParseFromString(reply)) {
    return code::Err::FromRpc(
        code::RpcCode::kInternal,
        "grpc: failed to unmarshal the received message invalid wire data or text field "
        "that is not valid UTF-8");
  }
  return {};
}

}  // namespace tarvik::driver::native
