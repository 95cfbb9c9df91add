#include "driver/native/native_code_service.h"

#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/serialization_traits.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "driver/native/bridge.h"
#include "driver/native/connection_guard.h"
#include "driver/native/oversize_scanner.h"
#include "driver/native/url.h"
#include "exec/run_contract.h"

namespace tarvik::driver::native {
namespace {

// Received<M>: a NativeCode request as the server hands it to a handler,
// after the size check and the decode of its SerializationTraits below.
template <class M>
struct Received {
  M message;
};

}  // namespace
}  // namespace tarvik::driver::native

// The server's decode of a NativeCode request. The framework's own handler
// would answer its own texts (its size check and its decoder's); this one
// answers the node's: a request over kMaxReceiveBytes, then one that does not
// decode, is refused here, and the service operation never runs.
template <class M>
class grpc::SerializationTraits<tarvik::driver::native::Received<M>> {
 public:
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer,
                                  tarvik::driver::native::Received<M>* received) {
    // The deserializer owns the received bytes and must release them,
    // whatever the outcome.
    grpc::Status status = Decode(buffer, received);
    buffer->Clear();
    return status;
  }

 private:
  static grpc::Status Decode(grpc::ByteBuffer* buffer,
                             tarvik::driver::native::Received<M>* received) {
    return tarvik::driver::native::DecodeNativeCodeRequest(buffer, &received->message);
  }
};

namespace tarvik::driver::native {

namespace {

grpc::Status TooLarge(uint64_t size) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      "grpc: received message larger than max (" + std::to_string(size) + " vs. " +
                          std::to_string(kMaxReceiveBytes) + ")");
}

}  // namespace

grpc::Status DecodeNativeCodeRequest(grpc::ByteBuffer* buffer,
                                     google::protobuf::MessageLite* message) {
  if (!buffer->Valid()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string(kUnmarshalRequestPrefix) + "no request message");
  }
  size_t size = buffer->Length();
  if (size > static_cast<size_t>(kMaxReceiveBytes)) return TooLarge(size);
  // A request the connection guard cut short arrives as its stand-in, which
  // names the size the request announced.
  if (size == kStandInBytes) {
    std::vector<grpc::Slice> slices;
    if (buffer->Dump(&slices).ok()) {
      std::string bytes;
      for (const grpc::Slice& slice : slices) {
        bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      if (std::optional<uint64_t> announced = OversizedRequestSize(bytes)) {
        return TooLarge(*announced);
      }
    }
  }
  // NativeCode's requests hold no text fields, so the only way to fail is
  // malformed wire data.
  grpc::ProtoBufferReader reader(buffer);
  if (!message->ParseFromZeroCopyStream(&reader) || !reader.status().ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        std::string(kUnmarshalRequestPrefix) + std::string(kDecodeInvalidWire));
  }
  return grpc::Status::OK;
}

}  // namespace tarvik::driver::native

namespace tarvik::driver::native {
namespace {

// ReceivingHandler: the unary handler of one NativeCode method, decoding its
// request as Received<Request>.
template <class Request, class Response>
grpc::internal::MethodHandler* ReceivingHandler(
    nativeCodeService* service,
    grpc::Status (nativeCodeService::*operation)(grpc::ServerContext*, const Request*, Response*)) {
  return new grpc::internal::RpcMethodHandler<nativeCodeService, Received<Request>, Response,
                                              Received<Request>, google::protobuf::MessageLite>(
      [operation](nativeCodeService* self, grpc::ServerContext* context,
                  const Received<Request>* request, Response* response) {
        return (self->*operation)(context, &request->message, response);
      },
      service);
}

}  // namespace

nativeCodeService::nativeCodeService(code::Contract& contract,
                                     std::shared_ptr<grpc::Channel> rpcClient)
    : contract_(contract),
      rpcClient_(std::move(rpcClient)),
      lastping_(Clock::now().time_since_epoch().count()) {
  // Call and Ping by their full paths, in declaration order, each decoding
  // its request through Received<> (the server must not check the size
  // itself, see kServerMaxReceiveBytes, or its text would come first).
  AddMethod(new grpc::internal::RpcServiceMethod(kCallPath.data(),
                                                 grpc::internal::RpcMethod::NORMAL_RPC,
                                                 ReceivingHandler(this, &nativeCodeService::Call)));
  AddMethod(new grpc::internal::RpcServiceMethod(kPingPath.data(),
                                                 grpc::internal::RpcMethod::NORMAL_RPC,
                                                 ReceivingHandler(this, &nativeCodeService::Ping)));
}

grpc::Status nativeCodeService::Call(grpc::ServerContext* /*context*/,
                                     const contract::sdk::NativeCallRequest* request,
                                     contract::sdk::NativeCallResponse* /*response*/) {
  // The request's own deadline and cancellation are not passed on: the call
  // runs to its end even if the node gives up waiting.
  int64_t ctxid = request != nullptr ? request->ctxid() : 0;
  CallCount counted(*this);
  exec::RunContract(
      ctxid, contract_,
      [this](std::string_view method, const google::protobuf::MessageLite& req,
             google::protobuf::MessageLite* reply) { return bridgeCall(method, req, reply); });
  return grpc::Status::OK;
}

grpc::Status nativeCodeService::Ping(grpc::ServerContext* /*context*/,
                                     const contract::sdk::PingRequest* /*request*/,
                                     contract::sdk::PingResponse* /*response*/) {
  lastping_.store(Clock::now().time_since_epoch().count());
  return grpc::Status::OK;
}

nativeCodeService::Clock::time_point nativeCodeService::LastpingTime() const {
  return Clock::time_point(Clock::duration(lastping_.load()));
}

code::Err nativeCodeService::Close() { return {}; }

nativeCodeService::CallCount::CallCount(nativeCodeService& service) : service_(service) {
  service_.calls_running_.fetch_add(1, std::memory_order_acq_rel);
}

nativeCodeService::CallCount::~CallCount() {
  // The release half publishes everything the call wrote to whoever sees the
  // count drop; the acquire half orders this end after the other calls'.
  if (service_.calls_running_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    service_.calls_running_.notify_all();
  }
}

void nativeCodeService::WaitForCalls() {
  // wait() returns only once the value it loads (with acquire) differs from
  // the one given, so each round re-reads a count that has changed.
  for (int running = calls_running_.load(std::memory_order_acquire); running != 0;
       running = calls_running_.load(std::memory_order_acquire)) {
    calls_running_.wait(running, std::memory_order_acquire);
  }
}

code::Err nativeCodeService::bridgeCall(std::string_view method,
                                        const google::protobuf::MessageLite& request,
                                        google::protobuf::MessageLite* response) {
  return CallSyscall(*rpcClient_, method, request, response);
}

ServiceResult newNativeCodeService(std::string_view chainAddr, code::Contract& contract) {
  ServiceResult result;
  URLResult url = ParseURL(chainAddr);
  if (!url.ok()) {
    result.error = url.error;
    return result;
  }
  if (url.url.scheme != "tcp") {
    result.error = "unsupported protocol " + url.url.scheme;
    return result;
  }
  // The host part names a TCP host and port. Given bare, the framework would
  // read a host such as "unix" or "ipv4" as its own scheme (tcp://unix:7000
  // would dial the socket file "7000"), so the name-resolving scheme is
  // always given.
  std::shared_ptr<grpc::Channel> channel = MakeSyscallChannel("dns:///" + url.url.host);
  if (channel == nullptr) {
    result.error = "cannot make a client connection to " + url.url.host;
    return result;
  }
  result.value = std::make_unique<nativeCodeService>(contract, std::move(channel));
  return result;
}

}  // namespace tarvik::driver::native
