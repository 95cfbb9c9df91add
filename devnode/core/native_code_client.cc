/*
 * Talks to one program over a single gRPC channel to the loopback address. Each call builds its
 * own context and messages, so calls share just the channel and the stub made from it. Call and
 * Ping use the generated stub, while Send puts raw bytes on the same channel.
 */
#include "devnode/core/native_code_client.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <string>
#include <utility>

#include "pbrpc/grpc_status.h"
#include "pbrpc/unary_call.h"
#include "pbrpc/wire.h"

namespace tarvik::devnode {

NativeCodeClient::NativeCodeClient(int port) : port_(port) {
  grpc::ChannelArguments args;
  // gRPC would otherwise follow a proxy set in the environment, even for this loopback connection.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // -1 lifts gRPC's default limit on the size of a received message.
  args.SetMaxReceiveMessageSize(-1);
  // Reconnect quickly: a program may start listening just after the first try.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials(), args);
  stub_ = contract::svc::NativeCode::NewStub(channel_);
}

code::Err NativeCodeClient::Call(int64_t ctxid, std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  if (timeout.count() > 0) context.set_deadline(std::chrono::system_clock::now() + timeout);
  contract::sdk::NativeCallRequest request;
  request.set_ctxid(ctxid);
  contract::sdk::NativeCallResponse response;
  return pbrpc::ErrFromStatus(stub_->Call(&context, request, &response));
}

code::Err NativeCodeClient::Ping(std::chrono::milliseconds timeout) {
  grpc::ClientContext context;
  if (timeout.count() > 0) context.set_deadline(std::chrono::system_clock::now() + timeout);
  contract::sdk::PingRequest request;
  contract::sdk::PingResponse response;
  return pbrpc::ErrFromStatus(stub_->Ping(&context, request, &response));
}

code::Err NativeCodeClient::Send(std::string_view method, std::string request) {
  std::string path(pbrpc::kNativeCodePathPrefix);
  path += method;
  grpc::Slice slice(std::move(request));
  // A byte buffer skips protobuf encoding, which is what lets a malformed request reach the
  // program unchanged.
  grpc::ByteBuffer send(&slice, 1);
  grpc::ByteBuffer receive;
  return pbrpc::ErrFromStatus(pbrpc::UnaryCall(channel_, path, send, &receive));
}

bool NativeCodeClient::WaitUntilServing(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::system_clock::now() + timeout;
  while (std::chrono::system_clock::now() < deadline) {
    grpc::ClientContext context;
    // Without this a Ping fails at once while the port refuses connections, and the loop would
    // spin.
    context.set_wait_for_ready(true);
    // Each try ends after 500 ms or at the overall deadline, whichever is first: with a timeout of
    // 1200 ms, tries that get no answer end at about 500, 1000 and 1200 ms.
    context.set_deadline(
        std::min(deadline, std::chrono::system_clock::now() + std::chrono::milliseconds(500)));
    contract::sdk::PingRequest request;
    contract::sdk::PingResponse response;
    if (stub_->Ping(&context, request, &response).ok()) return true;
  }
  return false;
}

}  // namespace tarvik::devnode
