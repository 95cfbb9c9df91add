// NativeCodeClient: the node's client of a program's NativeCode service on
// 127.0.0.1:<port>.
//
//   NativeCodeClient program(port);
//   program.WaitUntilServing(5s);   // pings until the program answers
//   code::Err e = program.Call(ctxid);
//
// Calls are independent and may overlap (several threads may use one
// client). A failed call's error carries the gRPC code (Err::rpc_code).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "contract_service.grpc.pb.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

class NativeCodeClient {
 public:
  explicit NativeCodeClient(int port);

  int port() const { return port_; }
  // Call: NativeCode.Call(ctxid); waits for its answer, or at most `timeout`
  // when it is positive.
  code::Err Call(int64_t ctxid, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Ping: NativeCode.Ping, failing fast; gives up after `timeout` when it is
  // positive (a stopped program accepts the connection but never answers).
  code::Err Ping(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // Send: one NativeCode call of `method` ("Call", "Ping") whose request is
  // `request` exactly as given (malformed or oversized requests included);
  // waits for its answer. The reply is not looked at.
  code::Err Send(std::string_view method, std::string request);
  // WaitUntilServing: pings, waiting for the program to listen, for at most
  // `timeout`; true once a Ping succeeded.
  bool WaitUntilServing(std::chrono::milliseconds timeout);

 private:
  int port_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<contract::svc::NativeCode::Stub> stub_;
};

}  // namespace tarvik::devnode
