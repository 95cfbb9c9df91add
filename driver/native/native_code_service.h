// nativeCodeService: the NativeCode service of a contract program, holding
// the one channel to the node that its calls' syscall bridge (bridge.h)
// uses. One per process, shared by every call.
//
//   auto service = newNativeCodeService("tcp://127.0.0.1:7000", contract);
//   if (!service.ok()) Panic(service.error);
//   builder.RegisterService(service.value.get());
//
// Call runs one contract call through exec::RunContract with a bridge bound
// to this object; Ping records the time. Both always answer success. A
// request over kMaxReceiveBytes or one that does not decode is refused
// before either runs, in the node's wording ("grpc: received message larger
// than max (%d vs. %d)", "grpc: error unmarshalling request: ..."); the
// server it is registered on must let every size through
// (SetMaxReceiveMessageSize(kServerMaxReceiveBytes)). The one client
// channel to the node is shared by all calls (gRPC multiplexes them), and
// the last-ping time is one atomic value, so no lock is taken.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "code/contract.h"
#include "code/err.h"
#include "contract_service.grpc.pb.h"
#include "driver/native/wire.h"

namespace tarvik::driver::native {

// The size the server itself lets through: any. nativeCodeService checks
// kMaxReceiveBytes on every request it decodes and answers an oversized one
// in the node's wording; a server that checked first would answer its own.
inline constexpr int kServerMaxReceiveBytes = -1;

// DecodeNativeCodeRequest: the server's decode of one received NativeCode
// request into `message`. More than kMaxReceiveBytes answers
// ResourceExhausted "grpc: received message larger than max (N vs. 4194304)",
// and so does the stand-in the connection guard (connection_guard.h) puts in
// place of such a request, with the size the request announced; bytes that
// do not decode answer Internal "grpc: error unmarshalling request: ..."; the
// buffer is left to the caller.
grpc::Status DecodeNativeCodeRequest(grpc::ByteBuffer* buffer,
                                     google::protobuf::MessageLite* message);

// The service registers its two methods itself rather than deriving from the
// generated NativeCode::Service: the generated handlers decode a request with
// the framework's own failure texts, and their registrations cannot be taken
// back without a generic service standing in for them.
class nativeCodeService final : public grpc::Service {
 public:
  using Clock = std::chrono::steady_clock;

  nativeCodeService(code::Contract& contract, std::shared_ptr<grpc::Channel> rpcClient);

  grpc::Status Call(grpc::ServerContext* context, const contract::sdk::NativeCallRequest* request,
                    contract::sdk::NativeCallResponse* response);
  grpc::Status Ping(grpc::ServerContext* context, const contract::sdk::PingRequest* request,
                    contract::sdk::PingResponse* response);

  // LastpingTime: when the last Ping arrived (or when the object was made).
  Clock::time_point LastpingTime() const;
  // Close: does nothing; the connection lives as long as the process.
  code::Err Close();
  // WaitForCalls: returns once no Call is running. The server's stop already
  // waits for its handlers; this makes their end visible to the caller
  // through the count's own release/acquire order (no lock), so what they
  // wrote is safely seen afterwards (for example by the contract's
  // destructor).
  void WaitForCalls();

  // bridgeCall: the syscall bridge of this object's calls: CallSyscall
  // (bridge.h) on the shared channel.
  code::Err bridgeCall(std::string_view method, const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite* response);

 private:
  // CallCount: counts one Call as running for its lifetime.
  class CallCount {
   public:
    explicit CallCount(nativeCodeService& service);
    ~CallCount();
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;

   private:
    nativeCodeService& service_;
  };

  code::Contract& contract_;
  std::shared_ptr<grpc::Channel> rpcClient_;
  std::atomic<Clock::rep> lastping_;  // steady-clock ticks
  // Calls running now: raised when a Call starts, lowered (acq_rel) when it
  // ends, notified when it reaches zero.
  std::atomic<int> calls_running_{0};
};

// ServiceResult: the service object, or the start-up failure text.
struct ServiceResult {
  std::unique_ptr<nativeCodeService> value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// newNativeCodeService: parses `chainAddr` (tcp://host:port), opens the
// client channel (MakeSyscallChannel; it connects in the background) and
// makes the service.
ServiceResult newNativeCodeService(std::string_view chainAddr, code::Contract& contract);

}  // namespace tarvik::driver::native
