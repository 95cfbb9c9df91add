// nativeCodeService in process: a real server serving it, the node core as
// the node.
#include "driver/native/native_code_service.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "devnode/core/native_code_client.h"
#include "devnode/core/proc_watch.h"
#include "devnode/node/invoker.h"
#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"
#include "tarvik/contract.h"

namespace tarvik::driver::native {
namespace {

namespace sdk = contract::sdk;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // generous: only reached when something is wrong

// Each operation makes one system call (which the node may hold), then
// leaves a mark in a plain field: whoever reads the marks after
// WaitForCalls must see them without any other synchronisation.
class MarkingContract : public code::Contract {
 public:
  code::Response Initialize(code::Context& ctx) override {
    (void)ctx.GetObject("k");
    got_ = true;
    return code::OK("");
  }
  code::Response Put(code::Context& ctx) {
    (void)ctx.PutObject("k", "v");
    put_ = true;
    return code::OK("");
  }
  const code::Exports& exports() const override {
    static const code::Exports kExports{TARVIK_EXPORT(MarkingContract, Initialize),
                                        TARVIK_EXPORT(MarkingContract, Put)};
    return kExports;
  }

  bool got_ = false;
  bool put_ = false;
};

class NativeCodeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_server_.Start().ok());
    auto made = newNativeCodeService(node_server_.address(), contract_);
    ASSERT_TRUE(made.ok()) << made.err().text();
    service_ = std::move(made).value();
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.SetMaxReceiveMessageSize(kServerMaxReceiveBytes);
    builder.RegisterCallbackGenericService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    client_ = std::make_unique<devnode::NativeCodeClient>(port);
  }

  void TearDown() override {
    node_.ReleaseAll();
    if (server_ != nullptr) server_->Shutdown();
  }

  // Start: calls `method` on a thread of its own.
  std::future<code::Err> Start(const std::string& method) {
    int64_t id = node_.NewCtxid();
    node_.RegisterCall(id, devnode::MakeCallArgs({method, {}, "alice", {}, ""}));
    return std::async(std::launch::async, [this, id] { return client_->Call(id); });
  }

  devnode::NodeService node_;
  devnode::NodeServer node_server_{node_};
  MarkingContract contract_;
  std::unique_ptr<nativeCodeService> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<devnode::NativeCodeClient> client_;
};

TEST_F(NativeCodeServiceTest, WaitForCallsReturnsAtOnceWhenIdle) {
  service_->WaitForCalls();
  ASSERT_TRUE(Start("initialize").get().ok());
  service_->WaitForCalls();
  EXPECT_TRUE(contract_.got_);
}

TEST_F(NativeCodeServiceTest, WaitForCallsWaitsForTheLastCall) {
  node_.Hold("GetObject");
  node_.Hold("PutObject");
  std::future<code::Err> get = Start("initialize");
  std::future<code::Err> put = Start("put");
  ASSERT_TRUE(node_.WaitHeld("GetObject", 1, kWait));
  ASSERT_TRUE(node_.WaitHeld("PutObject", 1, kWait));

  std::atomic<pid_t> waiter{0};
  std::future<void> waited = std::async(std::launch::async, [&] {
    waiter = devnode::ThisThreadId();
    service_->WaitForCalls();
  });
  // Returned, or parked in its wait: then only the end of a call can wake it.
  auto settled = [&] {
    return waited.wait_for(0s) == std::future_status::ready ||
           (waiter != 0 && devnode::ParkedInFutex(getpid(), waiter));
  };
  ASSERT_TRUE(devnode::PollUntil(settled, kWait));
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
  node_.Release("GetObject");
  ASSERT_TRUE(get.get().ok());
  // The first call's end is counted before its Call answers; whatever that
  // woke has had its turn once the waiter is parked again.
  ASSERT_TRUE(devnode::PollUntil(settled, kWait));
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);  // one call still runs
  node_.Release("PutObject");
  ASSERT_EQ(waited.wait_for(kWait), std::future_status::ready);
  // Read on this thread, ordered after both calls only by WaitForCalls.
  EXPECT_TRUE(contract_.got_);
  EXPECT_TRUE(contract_.put_);
  EXPECT_TRUE(put.get().ok());
}

// newNativeCodeService's reading of the node address, against a node core
// served over TCP.
class NodeAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start().ok());
    node_.RegisterCall(5, sdk::CallArgs());
  }

  devnode::NodeService node_;
  devnode::NodeServer server_{node_};
};

// A trivial contract for making service objects.
class NoContract : public code::Contract {
 public:
  code::Response Initialize(code::Context&) override { return code::OK(""); }
  const code::Exports& exports() const override {
    static const code::Exports kExports{};
    return kExports;
  }
};

TEST_F(NodeAddressTest, NodeAddressHostIsATcpHost) {
  // A node reached by a host name goes over TCP to that host and port.
  NoContract contract;
  auto made = newNativeCodeService("tcp://localhost:" + std::to_string(server_.port()), contract);
  ASSERT_TRUE(made.ok()) << made.err().text();
  sdk::GetCallArgsRequest request;
  request.mutable_header()->set_ctxid(5);
  sdk::CallArgs reply;
  EXPECT_TRUE((*made)->bridgeCall("GetCallArgs", request, &reply).ok());

  // The query is never checked, and user information, path, query and
  // fragment do not change where the calls go.
  auto with_query = newNativeCodeService(
      "tcp://u:p@localhost:" + std::to_string(server_.port()) + "/a:b?%zz#f", contract);
  ASSERT_TRUE(with_query.ok()) << with_query.err().text();
  EXPECT_TRUE((*with_query)->bridgeCall("GetCallArgs", request, &reply).ok());

  // A host whose name is also a scheme of the framework ("unix") is a host
  // too: tcp://unix:<n> must not dial a socket file named <n>. A node serves
  // on such a file here, in a scratch directory, and must see nothing.
  std::filesystem::path old_dir = std::filesystem::current_path();
  char dir_template[] = "/tmp/native_code_service_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::filesystem::current_path(dir_template);
  devnode::NodeService decoy;
  decoy.SetRecording(true);
  decoy.RegisterCall(5, sdk::CallArgs());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:7000", grpc::InsecureServerCredentials());
  builder.RegisterService(&decoy);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto to_unix = newNativeCodeService("tcp://unix:7000", contract);
  ASSERT_TRUE(to_unix.ok()) << to_unix.err().text();
  code::Err e = (*to_unix)->bridgeCall("GetCallArgs", request, &reply);
  EXPECT_EQ(e.rpc_code(), code::RpcCode::kUnavailable) << e.text();
  EXPECT_TRUE(decoy.Requests().empty());
  server->Shutdown();
  std::filesystem::current_path(old_dir);
  std::filesystem::remove_all(dir_template);
}

}  // namespace
}  // namespace tarvik::driver::native
