// NodeServer: serves a NodeService as the Syscall gRPC service.
//
//   NodeService node;
//   NodeServer server(node);
//   if (code::Err e = server.Start(); e.failed()) ...  // 127.0.0.1:<free port>
//   env["TARVIK_CHAIN_ADDR"] = server.address();         // "tcp://127.0.0.1:<port>"
//   server.Stop();                                       // stops listening
//
// The service must outlive the server. Stop releases held requests (see
// NodeService::Hold) so that the stop does not wait for them. The server
// tells the service where it listens (NodeService::AddListener), so that a
// call's system calls are matched with its program's connections.
#pragma once

#include <memory>
#include <string>

#include "devnode/node/node_service.h"
#include "tarvik/err.h"

namespace grpc {
class Server;
}

namespace tarvik::devnode {

class NodeServer {
 public:
  // As much as a program takes in one message (4 MiB): a process on this
  // machine cannot make the node hold more for one request.
  static constexpr int kDefaultMaxReceiveBytes = 4 * 1024 * 1024;

  explicit NodeServer(NodeService& service);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Start: listens on `listen` ("host:port"; port 0 picks a free one).
  // A request larger than `max_receive_bytes` (-1: no bound) is refused
  // with ResourceExhausted before it is read into memory.
  code::Err Start(const std::string& listen = "127.0.0.1:0",
                  int max_receive_bytes = kDefaultMaxReceiveBytes);
  // port: the port listened on; 0 before Start.
  int port() const { return port_; }
  // address: "tcp://127.0.0.1:<port>", the program's TARVIK_CHAIN_ADDR.
  std::string address() const;
  // Stop: stops listening and ends the calls in progress. Idempotent.
  void Stop();

 private:
  NodeService& service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace tarvik::devnode
