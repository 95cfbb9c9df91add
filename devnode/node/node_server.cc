#include "devnode/node/node_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>

#include "pbrpc/server_limits.h"

namespace tarvik::devnode {

NodeServer::NodeServer(NodeService& service) : service_(service) {}

NodeServer::~NodeServer() { Stop(); }

code::Err NodeServer::Start(const std::string& listen, int max_receive_bytes) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port_);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(max_receive_bytes);
  // Replies of any size: the programs' own receive limit is theirs to apply.
  builder.SetMaxSendMessageSize(-1);
  // Any local process can reach this port: what one can make the node hold
  // is bounded as in the programs.
  pbrpc::ApplyServerLimits(builder, "syscall");
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr || port_ == 0) {
    server_.reset();
    port_ = 0;
    return code::Err::New("node: cannot listen on " + listen);
  }
  // The node checks that a call's system calls come from its program's own
  // connections to this address.
  size_t colon = listen.rfind(':');
  service_.AddListener(colon == std::string::npos ? "" : listen.substr(0, colon), port_);
  return {};
}

std::string NodeServer::address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void NodeServer::Stop() {
  if (server_ == nullptr) return;
  service_.ReleaseAll();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  server_->Wait();
  server_.reset();
  service_.RemoveListener(port_);
}

}  // namespace tarvik::devnode
