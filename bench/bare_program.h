// What the bare yardsticks of contract_process_bench (bare_native_code.cc,
// bare_native_code_callback.cc) share, so that they differ only in how they
// serve: where the node is, the channel to it with the contract programs'
// settings, and the ping clock that ends a program left behind by a killed
// benchmark.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "sync/mutex.h"

namespace tarvik::bench {

// BareTarget: the node's host:port and the port to serve on, from
// TARVIK_CHAIN_ADDR and TARVIK_CODE_PORT as a node sets them; nothing (and
// a line on standard error naming `program`) when they are missing.
struct BareTarget {
  std::string node;
  std::string port;
};
inline std::optional<BareTarget> ReadBareTarget(const char* program) {
  const char* chain = std::getenv("TARVIK_CHAIN_ADDR");
  const char* port = std::getenv("TARVIK_CODE_PORT");
  if (chain == nullptr || port == nullptr || std::string(chain).rfind("tcp://", 0) != 0) {
    std::fprintf(stderr, "%s: needs TARVIK_CHAIN_ADDR=tcp://host:port and TARVIK_CODE_PORT\n",
                 program);
    return std::nullopt;
  }
  return BareTarget{std::string(chain + 6), port};
}

// NodeChannel: the channel to the node, with the contract programs'
// settings (driver/native).
inline std::shared_ptr<grpc::Channel> NodeChannel(const std::string& node) {
  grpc::ChannelArguments channel_args;
  channel_args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  channel_args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel("dns:///" + node, grpc::InsecureChannelCredentials(),
                                   channel_args);
}

// PingClock: when the last Ping came.
class PingClock {
 public:
  using Clock = std::chrono::steady_clock;
  void Pinged() {
    sync::MutexLock lock(&mu_);
    last_ping_ = Clock::now();
  }
  // WaitForSilence: returns once no Ping has come for `timeout`.
  void WaitForSilence(std::chrono::seconds timeout) {
    sync::MutexLock lock(&mu_);
    while (Clock::now() - last_ping_ <= timeout) pinged_.WaitUntil(&mu_, last_ping_ + timeout);
  }

 private:
  sync::Mutex mu_;
  sync::CondVar pinged_;  // never signalled: the wait is a timer
  Clock::time_point last_ping_ TARVIK_GUARDED_BY(mu_) = Clock::now();
};

}  // namespace tarvik::bench
