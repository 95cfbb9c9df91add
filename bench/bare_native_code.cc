// bare-native-code: the yardstick of contract_process_bench. A NativeCode
// server written straight on gRPC, with none of the runtime: no contract,
// no decoding of its own, no bridge. It starts as a contract program does
// (TARVIK_CHAIN_ADDR, TARVIK_CODE_PORT), serves with the same server and
// channel settings, and gives each Call the same shape of work on the wire:
//
//   GetCallArgs; then `gets` x GetObject(`key`) (both taken from the call's
//   arguments); then SetOutput(200, the last value read).
//
// With TARVIK_BARE_ONE_AT_A_TIME=1, each Call holds one lock for its whole
// run, as the two contracts hold their object's lock: the benchmark shows
// what serving calls one at a time costs, apart from the runtime.
//
// Ping records the time; with no Ping for 3 s the program ends, so that one
// left behind by a killed benchmark goes away by itself.
#include <grpcpp/create_channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bare_program.h"
#include "contract_service.grpc.pb.h"
#include "sync/mutex.h"

namespace {

namespace sdk = ::tarvik::contract::sdk;
namespace svc = ::tarvik::contract::svc;

class BareNativeCode final : public svc::NativeCode::Service {
 public:
  BareNativeCode(const std::shared_ptr<grpc::Channel>& node, bool one_at_a_time)
      : node_(svc::Syscall::NewStub(node)), one_at_a_time_(one_at_a_time) {}

  grpc::Status Call(grpc::ServerContext*, const sdk::NativeCallRequest* request,
                    sdk::NativeCallResponse*) override {
    if (!one_at_a_time_) return Serve(*request);
    tarvik::sync::MutexLock lock(&call_mu_);
    return Serve(*request);
  }

  grpc::Status Ping(grpc::ServerContext*, const sdk::PingRequest*, sdk::PingResponse*) override {
    pings_.Pinged();
    return grpc::Status::OK;
  }

  // WatchPings: returns once no Ping has come for `timeout`.
  void WatchPings(std::chrono::seconds timeout) { pings_.WaitForSilence(timeout); }

 private:
  grpc::Status Serve(const sdk::NativeCallRequest& call) {
    const sdk::NativeCallRequest* request = &call;
    sdk::GetCallArgsRequest args_request;
    args_request.mutable_header()->set_ctxid(request->ctxid());
    sdk::CallArgs args;
    {
      grpc::ClientContext context;
      if (!node_->GetCallArgs(&context, args_request, &args).ok()) return grpc::Status::OK;
    }
    long gets = 0;
    std::string key;
    for (const sdk::ArgPair& a : args.args()) {
      if (a.key() == "gets") gets = std::strtol(a.value().c_str(), nullptr, 10);
      if (a.key() == "key") key = a.value();
    }
    sdk::GetResponse got;
    for (long i = 0; i < gets; ++i) {
      sdk::GetRequest get;
      get.mutable_header()->set_ctxid(request->ctxid());
      get.set_key(key);
      grpc::ClientContext context;
      got.Clear();
      if (!node_->GetObject(&context, get, &got).ok()) break;
    }
    sdk::SetOutputRequest output;
    output.mutable_header()->set_ctxid(request->ctxid());
    output.mutable_response()->set_status(200);
    output.mutable_response()->set_body(got.value());
    sdk::SetOutputResponse done;
    grpc::ClientContext context;
    node_->SetOutput(&context, output, &done).IgnoreError();
    return grpc::Status::OK;
  }

  std::unique_ptr<svc::Syscall::Stub> node_;
  const bool one_at_a_time_;
  tarvik::sync::Mutex call_mu_;
  tarvik::bench::PingClock pings_;
};

}  // namespace

int main() {
  std::optional<tarvik::bench::BareTarget> target =
      tarvik::bench::ReadBareTarget("bare-native-code");
  if (!target) return 2;
  const char* one = std::getenv("TARVIK_BARE_ONE_AT_A_TIME");
  BareNativeCode service(tarvik::bench::NodeChannel(target->node),
                         one != nullptr && std::string(one) == "1");

  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + target->port, grpc::InsecureServerCredentials(), &bound);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);
  // The synchronous server takes a thread for each call in flight, and
  // refuses a call past its cap ("Server Threadpool Exhausted"): room for
  // the benchmark's 16 side-by-side callers and the pollers.
  grpc::ResourceQuota quota("bare-native-code");
  quota.SetMaxThreads(24);
  builder.SetResourceQuota(quota);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound == 0) {
    std::fprintf(stderr, "bare-native-code: cannot listen on port %s\n", target->port.c_str());
    return 1;
  }
  service.WatchPings(std::chrono::seconds(3));
  std::fprintf(stderr, "bare-native-code: ping timeout\n");
  server->Shutdown();
  return 0;
}
