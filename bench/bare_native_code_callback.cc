// bare-native-code-callback: bench/bare_native_code.cc on gRPC's callback
// API, with no thread of its own: each Call's system calls are made with the
// asynchronous client, one after the other from the completion of the one
// before, and the Call finishes from the completion of SetOutput. It is the
// leanest shape gRPC offers in C++, which a contract runtime cannot take as
// it is (a contract's operations make their system calls synchronously), so
// it shows what the framework itself costs under concurrency.
//
// Started and driven as the other bare program (TARVIK_CHAIN_ADDR,
// TARVIK_CODE_PORT; `gets` and `key` arguments; no Ping for 3 s ends it).
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bare_program.h"
#include "contract_service.grpc.pb.h"
#include "pbrpc/server_limits.h"
#include "sync/mutex.h"

namespace {

namespace sdk = ::tarvik::contract::sdk;
namespace svc = ::tarvik::contract::svc;

// OneCall: the state of one Call while its system calls are in flight; it
// deletes itself when the Call is finished.
class OneCall {
 public:
  OneCall(svc::Syscall::Stub* node, int64_t ctxid, grpc::ServerUnaryReactor* reactor)
      : node_(node), ctxid_(ctxid), reactor_(reactor) {}

  void Start() {
    args_request_.mutable_header()->set_ctxid(ctxid_);
    node_->async()->GetCallArgs(context_.get(), &args_request_, &args_, [this](grpc::Status s) {
      if (!s.ok()) return Finish();
      for (const sdk::ArgPair& a : args_.args()) {
        if (a.key() == "gets") gets_ = std::strtol(a.value().c_str(), nullptr, 10);
        if (a.key() == "key") get_.set_key(a.value());
      }
      get_.mutable_header()->set_ctxid(ctxid_);
      NextGet();
    });
  }

 private:
  void NextGet() {
    if (gets_-- <= 0) return SetOutput();
    context_ = std::make_unique<grpc::ClientContext>();  // one per RPC
    got_.Clear();
    node_->async()->GetObject(context_.get(), &get_, &got_, [this](grpc::Status s) {
      if (!s.ok()) return SetOutput();
      NextGet();
    });
  }
  void SetOutput() {
    context_ = std::make_unique<grpc::ClientContext>();  // one per RPC
    output_.mutable_header()->set_ctxid(ctxid_);
    output_.mutable_response()->set_status(200);
    output_.mutable_response()->set_body(got_.value());
    node_->async()->SetOutput(context_.get(), &output_, &done_, [this](grpc::Status) { Finish(); });
  }
  void Finish() {
    reactor_->Finish(grpc::Status::OK);
    delete this;
  }

  svc::Syscall::Stub* node_;
  int64_t ctxid_;
  grpc::ServerUnaryReactor* reactor_;
  std::unique_ptr<grpc::ClientContext> context_ = std::make_unique<grpc::ClientContext>();
  sdk::GetCallArgsRequest args_request_;
  sdk::CallArgs args_;
  long gets_ = 0;
  sdk::GetRequest get_;
  sdk::GetResponse got_;
  sdk::SetOutputRequest output_;
  sdk::SetOutputResponse done_;
};

class BareCallbackNativeCode final : public svc::NativeCode::CallbackService {
 public:
  explicit BareCallbackNativeCode(const std::shared_ptr<grpc::Channel>& node)
      : node_(svc::Syscall::NewStub(node)) {}

  grpc::ServerUnaryReactor* Call(grpc::CallbackServerContext* context,
                                 const sdk::NativeCallRequest* request,
                                 sdk::NativeCallResponse*) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    (new OneCall(node_.get(), request->ctxid(), reactor))->Start();
    return reactor;
  }

  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const sdk::PingRequest*,
                                 sdk::PingResponse*) override {
    pings_.Pinged();
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  // WatchPings: returns once no Ping has come for `timeout`.
  void WatchPings(std::chrono::seconds timeout) { pings_.WaitForSilence(timeout); }

 private:
  std::unique_ptr<svc::Syscall::Stub> node_;
  tarvik::bench::PingClock pings_;
};

}  // namespace

int main() {
  std::optional<tarvik::bench::BareTarget> target =
      tarvik::bench::ReadBareTarget("bare-native-code-callback");
  if (!target) return 2;
  BareCallbackNativeCode service(tarvik::bench::NodeChannel(target->node));

  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + target->port, grpc::InsecureServerCredentials(), &bound);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(-1);
  // With TARVIK_BARE_LIMITS=1, the limits the contract programs' server
  // sets against hostile local traffic, so that the benchmark can show
  // what they cost: the same program with and without them.
  if (const char* limits = std::getenv("TARVIK_BARE_LIMITS");
      limits != nullptr && std::string(limits) == "1") {
    tarvik::pbrpc::ApplyServerLimits(builder, "native-code");
  }
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) {
    std::fprintf(stderr, "bare-native-code-callback: cannot listen on port %s\n",
                 target->port.c_str());
    return 1;
  }
  service.WatchPings(std::chrono::seconds(3));
  std::fprintf(stderr, "bare-native-code-callback: ping timeout\n");
  server->Shutdown();
  return 0;
}
