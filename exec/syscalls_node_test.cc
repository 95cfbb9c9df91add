// Every operation of the per-call context through the real syscall bridge
// (gRPC over loopback) against the node core, in one process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"
#include "driver/native/bridge.h"
#include "exec/contract_context.h"
#include "exec/kv_iterator.h"
#include "tarvik/json.h"

namespace tarvik::exec {
namespace {

namespace sdk = contract::sdk;

// The node registers the call under this id and the context is built with the same one; the loop
// near the end of EveryOperation checks that each recorded request carried it.
constexpr int64_t kCtxid = 31;
constexpr char kContract[] = "demo";
// The explicit length 3 is needed because the leading zero byte would otherwise end the string at
// once. 0xff makes it invalid UTF-8, so it shows that values and event bodies travel as raw bytes,
// unlike the text fields tried in the last step.
const std::string kBytes("\0\xff\x01", 3);

// Zero padding makes text order equal number order: p007 sorts before p010, while unpadded p10
// would sort before p7. The iterator step relies on this when it expects PageKey(n) as its n-th
// key.
std::string PageKey(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "p%03d", i);
  return buf;
}

// Each test gets its own node, loopback server, channel and initialised context. A failed ASSERT
// in SetUp keeps the test body from running, so the tests can use ctx_ without checking it.
class SyscallsNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.SetRecording(true);  // the tests read the requests the node received
    ASSERT_TRUE(server_.Start().ok());
    // The port is read only after Start has succeeded, and the channel is made once for all the
    // system calls of the test.
    channel_ = driver::native::MakeSyscallChannel("127.0.0.1:" + std::to_string(server_.port()));

    sdk::CallArgs args;
    args.set_method("run");
    auto* a = args.add_args();
    a->set_key("a");
    a->set_value("1");
    auto* b = args.add_args();
    b->set_key("b");
    b->set_value(kBytes);
    args.set_initiator("alice");
    args.add_auth_require("alice");
    args.add_auth_require("bob");
    args.set_transfer_amount("-12");
    // The call must be registered before ctx_->Init() below, which fetches these arguments from
    // the node.
    node_.RegisterCall(kCtxid, args, kContract);

    // Committed state: 120 keys for the paging walk, one to delete.
    devnode::WriteSet seed;
    // Applied straight to the node's state, so the seeding leaves no recorded request for the
    // tests to count.
    for (int i = 0; i < 120; ++i) seed[PageKey(i)] = "v" + std::to_string(i);
    seed["gone"] = "soon";
    ASSERT_TRUE(node_.state().Apply(kContract, seed).ok());

    sdk::Transaction tx;
    tx.set_txid("t1");
    tx.set_initiator("alice");
    tx.add_tx_outputs()->set_amount("9");
    ASSERT_TRUE(node_.AddTransaction(tx).ok());
    sdk::Block block;
    block.set_blockid("b1");
    block.set_height(3);
    block.add_txids("t1");
    ASSERT_TRUE(node_.AddBlock(block).ok());

    // Echoes what arrived, so the Call step can check each field in one answer: two arguments give
    // the body "2". The status -1 shows that the 32-bit status keeps its sign when widened to 64
    // bits.
    node_.SetContractCallHandler([](const devnode::CallInfo& caller,
                                    const sdk::ContractCallRequest& request, sdk::Response* out) {
      out->set_status(-1);
      out->set_message(caller.args.initiator() + " called " + request.module() + "/" +
                       request.contract() + "/" + request.method());
      out->set_body(std::to_string(request.args_size()));
      return code::Err();
    });
    // Leaves the message unset; the CrossQuery step expects it back as an empty string.
    node_.SetCrossQueryHandler([](const devnode::CallInfo&,
                                  const sdk::CrossContractQueryRequest& request,
                                  sdk::Response* out) {
      out->set_status(201);
      out->set_body(request.uri() + "?" + std::to_string(request.args_size()));
      return code::Err();
    });

    // The bridge captures this and uses channel_ on each system call, so the context must not
    // outlive the fixture.
    ctx_ = newContractContext(
        kCtxid, [this](std::string_view method, const google::protobuf::MessageLite& request,
                       google::protobuf::MessageLite* reply) {
          return driver::native::CallSyscall(*channel_, method, request, reply);
        });
    // Init makes the first recorded request, GetCallArgs, which is why NodeFailuresPassThrough
    // counts from index 1.
    ASSERT_TRUE(ctx_->Init().ok());
  }

  // MethodsSince: the methods of the requests after the first `from`.
  std::vector<std::string> MethodsSince(size_t from) const {
    std::vector<std::string> out;
    std::vector<devnode::RecordedRequest> all = node_.RequestsOf(kCtxid);
    for (size_t i = from; i < all.size(); ++i) out.push_back(all[i].method);
    return out;
  }

  // Declaration order matters: server_ is built on node_, and members are destroyed in reverse, so
  // the context goes before its channel and the server before its node.
  devnode::NodeService node_;
  devnode::NodeServer server_{node_};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<contractContext> ctx_;
};

using Methods = std::vector<std::string>;

TEST_F(SyscallsNodeTest, EveryOperation) {
  const Methods kNone;
  // The steps share one context and run in order, and later ones build on earlier ones: GetObject
  // reads what PutObject wrote, and the checks after the loop expect the effects of them all.
  struct Step {
    const char* name;
    std::function<void(code::Context&)> run;  // checks its own answers
    Methods sent;                             // the requests it makes, in order
  } steps[] = {
      {"Args",
       [](code::Context& c) {
         // Answered from what Init fetched, so no request is expected here or in the next three
         // steps.
         EXPECT_EQ(c.Args(), (code::ArgMap{{"a", "1"}, {"b", kBytes}}));
       },
       kNone},
      {"AuthRequire",
       [](code::Context& c) {
         EXPECT_EQ(c.AuthRequire(), Methods({"alice", "bob"}));
       },
       kNone},
      {"Caller and Initiator",
       [](code::Context& c) {
         EXPECT_EQ(c.Caller(), "alice");
         EXPECT_EQ(c.Initiator(), "alice");
       },
       kNone},
      {"TransferAmount",
       [](code::Context& c) {
         auto r = c.TransferAmount();
         EXPECT_TRUE(r.ok());
         EXPECT_EQ(r.value(), code::BigInt(-12));
       },
       kNone},
      {"PutObject",
       [](code::Context& c) {
         EXPECT_TRUE(c.PutObject("k", kBytes).ok());
         EXPECT_TRUE(c.PutObject("empty", "").ok());
       },
       {"PutObject", "PutObject"}},
      {"GetObject",
       [](code::Context& c) {
         auto own = c.GetObject("k");  // the call's own write
         EXPECT_TRUE(own.ok());
         EXPECT_EQ(own.value(), kBytes);
         auto empty = c.GetObject("empty");
         EXPECT_TRUE(empty.ok()) << "an empty value is a value";
         EXPECT_EQ(empty.value(), "");
         auto committed = c.GetObject(PageKey(7));
         EXPECT_EQ(committed.value(), "v7");
         // A missing key is a NotFound error, which keeps it apart from the key stored with an
         // empty value above.
         auto absent = c.GetObject("absent");
         EXPECT_EQ(absent.err().text(), "rpc error: code = NotFound desc = no value for the key");
         EXPECT_EQ(absent.err().rpc_code(), code::RpcCode::kNotFound);
         EXPECT_FALSE(absent.ok());
       },
       {"GetObject", "GetObject", "GetObject", "GetObject"}},
      {"DeleteObject",
       [](code::Context& c) {
         EXPECT_TRUE(c.DeleteObject("gone").ok());
         // The deletion is visible to the call itself at once, although the committed state
         // changes only when the call succeeds.
         EXPECT_TRUE(c.GetObject("gone").err().failed());
       },
       {"DeleteObject", "GetObject"}},
      {"NewIterator",
       [](code::Context& c) {
         // The keys "k", "empty" and "gone" sort before "p", so only the 120 seeded page keys fall
         // in the range.
         auto it = c.NewIterator("p", "q");
         int n = 0;
         while (it->Next()) {
           EXPECT_EQ(it->Key(), PageKey(n));
           EXPECT_EQ(it->Value(), "v" + std::to_string(n));
           ++n;
         }
         EXPECT_TRUE(it->Error().ok());
         EXPECT_EQ(n, 120);
         // After Next has returned false the iterator still answers the last key it reached.
         EXPECT_EQ(it->Key(), PageKey(119));
       },
       {"NewIterator", "NewIterator", "NewIterator"}},  // 100, 20, none
      {"QueryTx",
       [](code::Context& c) {
         auto tx = c.QueryTx("t1");
         ASSERT_TRUE(tx.ok()) << tx.err().text();
         ASSERT_TRUE(tx.value().has_value());
         EXPECT_EQ(tx.value()->txid, "t1");
         EXPECT_EQ(tx.value()->initiator, "alice");
         ASSERT_EQ(tx.value()->tx_outputs.size(), 1u);
         EXPECT_EQ(tx.value()->tx_outputs[0].amount, "9");
         // An unknown id comes back as the node's error; the empty optional is for a successful
         // reply that holds no transaction.
         EXPECT_EQ(c.QueryTx("t2").err().rpc_code(), code::RpcCode::kNotFound);
       },
       {"QueryTx", "QueryTx"}},
      {"QueryBlock",
       [](code::Context& c) {
         auto block = c.QueryBlock("b1");
         ASSERT_TRUE(block.ok()) << block.err().text();
         ASSERT_TRUE(block.value().has_value());
         EXPECT_EQ(block.value()->height, 3);
         EXPECT_EQ(block.value()->txids, Methods({"t1"}));
       },
       {"QueryBlock"}},
      {"Transfer",
       [](code::Context& c) {
         // A negative amount is passed on unchanged, and an absent one is sent as the text
         // "<nil>"; both are checked after the loop.
         EXPECT_TRUE(c.Transfer("bob", code::BigInt(-5)).ok());
         EXPECT_TRUE(c.Transfer("carol", std::nullopt).ok());
       },
       {"Transfer", "Transfer"}},
      {"Call",
       [](code::Context& c) {
         auto r = c.Call("native", "points", "Invoke", {{"x", "1"}, {"y", "2"}});
         ASSERT_TRUE(r.ok()) << r.err().text();
         EXPECT_EQ(r.value(),
                   (code::Response{
                       .Status = -1, .Message = "alice called native/points/Invoke", .Body = "2"}));
       },
       {"ContractCall"}},
      {"CrossQuery",
       [](code::Context& c) {
         auto r = c.CrossQuery("cross://points", {});
         ASSERT_TRUE(r.ok()) << r.err().text();
         EXPECT_EQ(r.value(),
                   (code::Response{.Status = 201, .Message = "", .Body = "cross://points?0"}));
       },
       {"CrossContractQuery"}},
      {"Logf", [](code::Context& c) { c.Logf("%s=%d", "n", 3); }, {"PostLog"}},
      {"EmitEvent",
       [](code::Context& c) { EXPECT_TRUE(c.EmitEvent("raw", kBytes).ok()); },
       {"EmitEvent"}},
      {"EmitJSONEvent",
       [](code::Context& c) {
         // Goes out as a plain EmitEvent request. nlohmann::json sorts object keys, so the body
         // checked below has "n" before "to".
         EXPECT_TRUE(c.EmitJSONEvent("json", nlohmann::json{{"to", "bob"}, {"n", 5}}).ok());
       },
       {"EmitEvent"}},
      {"text that is not UTF-8",
       [](code::Context& c) {
         // Marshaling fails on the caller's side, so nothing reaches the node and the transfer
         // count below stays at two.
         code::Err e = c.Transfer("\xff", code::BigInt(1));
         EXPECT_EQ(e.text(),
                   "rpc error: code = Internal desc = grpc: error while marshaling: string "
                   "field contains invalid UTF-8");
         c.Logf("%s", "\xfe");  // dropped
       },
       kNone},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t before = node_.RequestsOf(kCtxid).size();
    // An ASSERT that fails inside a step returns from that lambda only; the request check and the
    // remaining steps still run.
    step.run(*ctx_);
    EXPECT_EQ(MethodsSince(before), step.sent);
  }

  // What the node kept of the call.
  std::vector<devnode::RecordedTransfer> transfers = node_.Transfers(kCtxid);
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].from, "");
  EXPECT_EQ(transfers[0].to, "bob");
  EXPECT_EQ(transfers[0].amount, "-5");
  EXPECT_EQ(transfers[1].from, "");
  EXPECT_EQ(transfers[1].amount, "<nil>");
  EXPECT_EQ(node_.Logs(kCtxid), Methods({"n=3"}));
  std::vector<devnode::RecordedEvent> events = node_.Events(kCtxid);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "raw");
  EXPECT_EQ(events[0].body, kBytes);
  EXPECT_EQ(events[1].name, "json");
  EXPECT_EQ(events[1].body, R"({"n":5,"to":"bob"})");
  // Every request carried the call's header.
  for (const auto& r : node_.RequestsOf(kCtxid)) EXPECT_EQ(r.ctxid, kCtxid) << r.method;

  // The buffered writes reach the state when the call succeeds.
  ASSERT_TRUE(ctx_->SetOutput(code::OK("done")).ok());
  EXPECT_EQ(node_.state().Get(kContract, "k").value(), kBytes);
  // An empty value is stored as an empty string, whereas the deleted key below reads as no value
  // at all.
  EXPECT_EQ(node_.state().Get(kContract, "empty").value(), "");
  EXPECT_EQ(node_.state().Get(kContract, "gone").value(), std::nullopt);
}

TEST_F(SyscallsNodeTest, NodeFailuresPassThrough) {
  node_.FailNext("PutObject", code::RpcCode::kPermissionDenied, "read-only");
  node_.FailNext("NewIterator", code::RpcCode::kAborted, "busy", 1);
  code::Err put = ctx_->PutObject("k", "v");
  EXPECT_EQ(put.text(), "rpc error: code = PermissionDenied desc = read-only");
  auto it = ctx_->NewIterator("", "");
  // NewIterator has no error to return, so the failure shows only here, as a false Next with the
  // cause in Error(). The second Next sends no further request, as the method list below proves.
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Error().text(), "rpc error: code = Aborted desc = busy");
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(MethodsSince(1), Methods({"PutObject", "NewIterator"}));  // after GetCallArgs
}

TEST_F(SyscallsNodeTest, NodeGoneAway) {
  // Stopped after SetUp, so Init had already succeeded and only the later system calls meet a
  // missing node. PostLog drops the resulting error, while PutObject returns it.
  server_.Stop();
  ctx_->Logf("lost %d", 1);  // returns normally
  code::Err e = ctx_->PutObject("k", "v");
  EXPECT_EQ(e.rpc_code(), code::RpcCode::kUnavailable) << e.text();
}

}  // namespace
}  // namespace tarvik::exec
