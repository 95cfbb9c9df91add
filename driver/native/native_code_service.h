// nativeCodeService: the NativeCode service of a contract program, holding
// the one channel to the node that its calls' syscall bridge (bridge.h)
// uses. One per process, shared by every call.
//
//   auto service = newNativeCodeService("tcp://127.0.0.1:7000", contract);
//   if (!service.ok()) Panic(service.error);
//   builder.RegisterCallbackGenericService(service.value.get());
//
// Call runs one contract call through exec::RunContract with a bridge bound
// to this object; Ping records the time. Both always answer success.
//
// Served through the framework's callback API: the framework's threads only
// read a request and decode it (DecodeNativeCodeRequest answers a request
// over kMaxReceiveBytes, or one that does not decode, in the node's
// wording, and the operation never runs); Ping is answered there and then,
// and each Call is handed to a CallPool (call_pool.h), since its system
// calls block the thread that runs it. Calls that overlap run side by side
// up to the pool's size and wait their turn past it; none is refused. The
// server must let every size through (no receive limit of its own, or its
// text would come first), and bounds memory with its quota instead
// (pbrpc/server_limits.h). The one client channel to the node is shared by all
// calls (gRPC multiplexes them), and the last-ping time is one atomic
// value.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "contract_service.grpc.pb.h"
#include "driver/native/call_pool.h"
#include "pbrpc/wire.h"
#include "tarvik/contract.h"
#include "tarvik/err.h"

namespace tarvik::driver::native {

// The size the server itself lets through: any. The service checks
// kMaxReceiveBytes on every request it decodes and answers an oversized one
// in the node's wording; a server that checked first would answer its own.
inline constexpr int kServerMaxReceiveBytes = -1;

// How many calls run at once when TARVIK_CALL_THREADS does not say.
inline constexpr int kDefaultCallThreads = 16;
inline constexpr int kMaxCallThreads = 1024;

class nativeCodeService final : public grpc::CallbackGenericService {
 public:
  using Clock = std::chrono::steady_clock;

  nativeCodeService(code::Contract& contract, std::shared_ptr<grpc::Channel> rpcClient,
                    int call_threads = kDefaultCallThreads);

  grpc::Status Call(grpc::CallbackServerContext* context,
                    const contract::sdk::NativeCallRequest* request,
                    contract::sdk::NativeCallResponse* response);
  grpc::Status Ping(grpc::CallbackServerContext* context, const contract::sdk::PingRequest* request,
                    contract::sdk::PingResponse* response);

  // CreateReactor: the framework's entry for every request on the server,
  // whatever its method; a method other than Call and Ping is answered
  // Unimplemented, as the framework does.
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override;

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
  CallPool calls_;
};

// newNativeCodeService: parses `chainAddr` (tcp://host:port), opens the
// client channel (MakeSyscallChannel; it connects in the background) and
// makes the service, whose calls run on at most `call_threads` threads.
code::Result<std::unique_ptr<nativeCodeService>> newNativeCodeService(
    std::string_view chainAddr, code::Contract& contract, int call_threads = kDefaultCallThreads);

// ParseCallThreads: TARVIK_CALL_THREADS's value as a thread count: empty
// gives kDefaultCallThreads; otherwise a whole number from 1 to
// kMaxCallThreads, or a failure that says what was wrong.
code::Result<int> ParseCallThreads(std::string_view text);

}  // namespace tarvik::driver::native
