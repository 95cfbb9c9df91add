#include "driver/native/native_code_service.h"

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <string>
#include <utility>

#include "driver/native/bridge.h"
#include "driver/native/request_decode.h"
#include "driver/native/url.h"
#include "exec/run_contract.h"

namespace tarvik::driver::native {
namespace {

namespace sdk = contract::sdk;

// Encoded: `message` as the framework sends it.
grpc::ByteBuffer Encoded(const google::protobuf::MessageLite& message) {
  grpc::Slice slice(message.SerializeAsString());
  return grpc::ByteBuffer(&slice, 1);
}

// HandOver: marks the end of one step of a call on one thread, or the start
// of the next on another. The framework orders a call's steps itself, in
// code that is not built for ThreadSanitizer; this read-modify-write shows
// the same order to it (one atomic operation a step). One counter for all
// calls, made before any thread: a counter in each call would be written
// plainly when the call is made, and that write would read as a race.
std::atomic<uint64_t> handovers{0};
void HandOver() { handovers.fetch_add(1, std::memory_order_acq_rel); }

// UnaryReactor: one Call or Ping, from its request to its answer. Every step
// the framework runs is short: reading, decoding, and for Ping the answer;
// a Call's run is posted to the service's pool, which answers when the call
// has ended.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  enum class Method { kCall, kPing };

  UnaryReactor(nativeCodeService& service, CallPool& pool, grpc::CallbackServerContext* context,
               Method method)
      : service_(service), pool_(pool), context_(context), method_(method) {
    StartRead(&received_);
    HandOver();
  }

  void OnReadDone(bool ok) override {
    HandOver();
    // No message (the peer closed its side first) reads as an invalid
    // buffer, which the decode answers.
    if (!ok) received_.Clear();
    if (method_ == Method::kPing) {
      AnswerPing();
    } else {
      PostCall();
    }
  }

  void OnDone() override {
    HandOver();
    delete this;
  }

 private:
  void AnswerPing() {
    sdk::PingRequest request;
    if (!Take(&request)) return;
    sdk::PingResponse response;
    Answer(response, service_.Ping(context_, &request, &response));
  }

  void PostCall() {
    sdk::NativeCallRequest decoded;
    if (!Take(&decoded)) return;
    // Only the context id matters to a call: a queued call holds nothing
    // else (a request's unknown fields could be megabytes).
    int64_t ctxid = decoded.ctxid();
    HandOver();
    pool_.Post([this, ctxid] {
      HandOver();
      sdk::NativeCallRequest request;
      request.set_ctxid(ctxid);
      sdk::NativeCallResponse response;
      grpc::Status done = service_.Call(context_, &request, &response);
      Answer(response, done);
    });
  }

  // Take: decodes the received request into `request` and lets go of its
  // bytes (before a call waits for a thread); a request that does not
  // decode is refused, and Take answers false.
  bool Take(google::protobuf::MessageLite* request) {
    grpc::Status status = DecodeNativeCodeRequest(&received_, request);
    received_.Clear();
    if (!status.ok()) Refuse(status);
    return status.ok();
  }

  void Answer(const google::protobuf::MessageLite& response, const grpc::Status& status) {
    if (!status.ok()) {
      Refuse(status);
      return;
    }
    answer_ = Encoded(response);
    HandOver();
    StartWriteAndFinish(&answer_, grpc::WriteOptions(), status);
  }

  void Refuse(const grpc::Status& status) {
    HandOver();
    Finish(status);
  }

  nativeCodeService& service_;
  CallPool& pool_;
  grpc::CallbackServerContext* context_;
  const Method method_;
  grpc::ByteBuffer received_;
  grpc::ByteBuffer answer_;
};

// UnknownMethodReactor: answers Unimplemented without reading, as the
// framework does for a method no service registered.
class UnknownMethodReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnknownMethodReactor() {
    Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    HandOver();
  }
  void OnDone() override {
    HandOver();
    delete this;
  }
};

}  // namespace

grpc::ServerGenericBidiReactor* nativeCodeService::CreateReactor(
    grpc::GenericCallbackServerContext* context) {
  if (context->method() == pbrpc::kCallPath) {
    return new UnaryReactor(*this, calls_, context, UnaryReactor::Method::kCall);
  }
  if (context->method() == pbrpc::kPingPath) {
    return new UnaryReactor(*this, calls_, context, UnaryReactor::Method::kPing);
  }
  return new UnknownMethodReactor();
}

nativeCodeService::nativeCodeService(code::Contract& contract,
                                     std::shared_ptr<grpc::Channel> rpcClient, int call_threads)
    : contract_(contract),
      rpcClient_(std::move(rpcClient)),
      lastping_(Clock::now().time_since_epoch().count()),
      calls_(call_threads) {}

grpc::Status nativeCodeService::Call(grpc::CallbackServerContext* /*context*/,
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

grpc::Status nativeCodeService::Ping(grpc::CallbackServerContext* /*context*/,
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

code::Result<std::unique_ptr<nativeCodeService>> newNativeCodeService(std::string_view chainAddr,
                                                                      code::Contract& contract,
                                                                      int call_threads) {
  code::Result<URL> url = ParseURL(chainAddr);
  if (!url.ok()) return url.err();
  if (url->scheme != "tcp") return code::Err::New("unsupported protocol " + url->scheme);
  // The host part names a TCP host and port. Given bare, the framework would
  // read a host such as "unix" or "ipv4" as its own scheme (tcp://unix:7000
  // would dial the socket file "7000"), so the name-resolving scheme is
  // always given.
  std::shared_ptr<grpc::Channel> channel = MakeSyscallChannel("dns:///" + url->host);
  if (channel == nullptr) {
    return code::Err::New("cannot make a client connection to " + url->host);
  }
  return std::make_unique<nativeCodeService>(contract, std::move(channel), call_threads);
}

code::Result<int> ParseCallThreads(std::string_view text) {
  if (text.empty()) return kDefaultCallThreads;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > kMaxCallThreads) {
    return code::Err::New("TARVIK_CALL_THREADS: want a whole number from 1 to " +
                          std::to_string(kMaxCallThreads) +
                          " (how many calls may run at once), got \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace tarvik::driver::native
