#include "devnode/node/node_service.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>

#include "devnode/core/child_process.h"
#include "devnode/core/proc_watch.h"
#include "devnode/node/node_server.h"

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;

// Handlers are called directly; no transport.
class NodeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { node_.RegisterCall(1, sdk::CallArgs(), "c"); }

  grpc::Status Put(int64_t id, const std::string& key, const std::string& value) {
    sdk::PutRequest r;
    r.mutable_header()->set_ctxid(id);
    r.set_key(key);
    r.set_value(value);
    sdk::PutResponse out;
    return node_.PutObject(nullptr, &r, &out);
  }
  grpc::Status Delete(int64_t id, const std::string& key) {
    sdk::DeleteRequest r;
    r.mutable_header()->set_ctxid(id);
    r.set_key(key);
    sdk::DeleteResponse out;
    return node_.DeleteObject(nullptr, &r, &out);
  }
  std::pair<grpc::Status, std::string> Get(int64_t id, const std::string& key) {
    sdk::GetRequest r;
    r.mutable_header()->set_ctxid(id);
    r.set_key(key);
    sdk::GetResponse out;
    grpc::Status st = node_.GetObject(nullptr, &r, &out);
    return {st, out.value()};
  }
  std::string Range(int64_t id, const std::string& start, const std::string& limit, int cap) {
    sdk::IteratorRequest r;
    r.mutable_header()->set_ctxid(id);
    r.set_start(start);
    r.set_limit(limit);
    r.set_cap(cap);
    sdk::IteratorResponse out;
    EXPECT_TRUE(node_.NewIterator(nullptr, &r, &out).ok());
    std::string keys;
    for (const auto& item : out.items()) keys += item.key() + "=" + item.value() + ";";
    return keys;
  }
  grpc::Status TryOutput(int64_t id, int32_t status) {
    sdk::SetOutputRequest r;
    r.mutable_header()->set_ctxid(id);
    r.mutable_response()->set_status(status);
    sdk::SetOutputResponse out;
    return node_.SetOutput(nullptr, &r, &out);
  }
  void Output(int64_t id, int32_t status) { ASSERT_TRUE(TryOutput(id, status).ok()); }

  NodeService node_;
};

TEST_F(NodeServiceTest, WritesApplyOnlyWithSuccessfulOutput) {
  struct Case {
    int32_t status;
    bool applied;
  } cases[] = {{200, true}, {399, true}, {-1, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(node_.state().Apply("c", {{"gone", "old"}}).ok());
    node_.RegisterCall(2, sdk::CallArgs(), "c");
    ASSERT_TRUE(Put(2, "k", std::to_string(c.status)).ok());
    ASSERT_TRUE(Delete(2, "gone").ok());
    // The call reads its own writes; others do not see them yet.
    EXPECT_EQ(Get(2, "k").second, std::to_string(c.status));
    EXPECT_EQ(Get(2, "gone").first.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(Get(1, "gone").second, "old");
    Output(2, c.status);
    EXPECT_EQ(node_.Output(2)->status(), c.status);
    if (c.applied) {
      EXPECT_EQ(node_.state().Get("c", "k").value(), std::to_string(c.status)) << c.status;
      EXPECT_EQ(node_.state().Get("c", "gone").value(), std::nullopt) << c.status;
    } else {
      EXPECT_NE(node_.state().Get("c", "k").value(), std::to_string(c.status)) << c.status;
      EXPECT_EQ(node_.state().Get("c", "gone").value(), "old") << c.status;
    }
  }
}

// A nested call outliving its caller (the caller timed out, or reported its
// output early) must neither touch the caller's freed transaction nor
// commit on its own: it ends with its caller.
TEST_F(NodeServiceTest, NestedCallEndsWithItsCaller) {
  struct Case {
    const char* name;
    bool by_output;  // the caller reports its output; else it is forgotten
  } cases[] = {{"caller forgotten", false}, {"caller reported its output", true}};
  for (const Case& c : cases) {
    ASSERT_TRUE(node_.RegisterCall(10, sdk::CallArgs(), "outer"));
    ASSERT_TRUE(node_.RegisterCall(11, sdk::CallArgs(), "inner", /*parent_ctxid=*/10));
    ASSERT_TRUE(node_.RegisterCall(12, sdk::CallArgs(), "deep", /*parent_ctxid=*/11));
    ASSERT_TRUE(Put(10, "o", "1").ok());
    ASSERT_TRUE(Put(11, "i", "1").ok());
    EXPECT_EQ(Get(12, "x").first.error_code(), grpc::StatusCode::NOT_FOUND) << c.name;
    if (c.by_output) {
      Output(10, 200);
    } else {
      node_.ForgetCall(10);
    }
    for (int64_t id : {11, 12}) {
      EXPECT_EQ(Get(id, "i").first.error_code(), grpc::StatusCode::FAILED_PRECONDITION)
          << c.name << " " << id;
      EXPECT_EQ(Put(id, "late", "1").error_code(), grpc::StatusCode::FAILED_PRECONDITION)
          << c.name << " " << id;
      EXPECT_EQ(TryOutput(id, 200).error_code(), grpc::StatusCode::FAILED_PRECONDITION)
          << c.name << " " << id;
    }
    EXPECT_EQ(node_.state().Get("inner", "i").value(), std::nullopt) << c.name;
    EXPECT_EQ(node_.state().Get("inner", "late").value(), std::nullopt) << c.name;
    EXPECT_EQ(node_.state().Get("outer", "o").value(),
              c.by_output ? std::optional<std::string>("1") : std::nullopt)
        << c.name;
    // Nothing registers under a caller that is gone.
    EXPECT_FALSE(node_.RegisterCall(13, sdk::CallArgs(), "inner", /*parent_ctxid=*/10)) << c.name;
    EXPECT_EQ(Put(13, "k", "v").error_code(), grpc::StatusCode::FAILED_PRECONDITION) << c.name;
    node_.ForgetCall(10);
    ASSERT_TRUE(node_.state().Apply("outer", {{"o", std::nullopt}}).ok());
  }
  EXPECT_EQ(node_.Calls(), 1u);  // only the fixture's call is left
}

TEST_F(NodeServiceTest, NestedCallKeepsItsCallerAliveUntilItEnds) {
  // The caller's layer stays readable and writable for a running nested
  // call; the nested call's success joins the caller's pending writes.
  ASSERT_TRUE(node_.RegisterCall(20, sdk::CallArgs(), "outer"));
  ASSERT_TRUE(node_.RegisterCall(21, sdk::CallArgs(), "inner", 20));
  ASSERT_TRUE(Put(20, "o", "1").ok());
  ASSERT_TRUE(Put(21, "i", "2").ok());
  Output(21, 200);
  node_.ForgetCall(21);
  EXPECT_EQ(node_.state().Get("inner", "i").value(), std::nullopt);
  Output(20, 200);
  EXPECT_EQ(node_.state().Get("inner", "i").value(), "2");
  EXPECT_EQ(node_.state().Get("outer", "o").value(), "1");
}

TEST_F(NodeServiceTest, ACallTakesNoSystemCallAfterItsOutput) {
  ASSERT_TRUE(Put(1, "k", "v").ok());
  Output(1, 500);
  EXPECT_EQ(Put(1, "k", "v").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(TryOutput(1, 200).error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(node_.Output(1)->status(), 500) << "the first output stands";
  EXPECT_EQ(node_.state().Get("c", "k").value(), std::nullopt);
  node_.ForgetCall(1);
  EXPECT_EQ(Get(1, "k").first.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
}

TEST(CtxidSourceTest, IdsArePositiveUniqueAndNotSequential) {
  CtxidSource ids;
  std::set<int64_t> seen;
  int64_t last = 0;
  int steps_of_one = 0;
  for (int i = 0; i < 200000; ++i) {
    int64_t id = ids.Next();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(seen.insert(id).second) << "repeated after " << i;
    if (id - last == 1) ++steps_of_one;
    last = id;
  }
  EXPECT_LT(steps_of_one, 2);
  // Each source has its own key: a second one does not follow the first.
  CtxidSource other;
  int same = 0;
  for (int i = 0; i < 1000; ++i) same += seen.count(other.Next());
  EXPECT_LT(same, 2);
  // A keyed source is a permutation all the same: the same seed, the same ids.
  CtxidSource a(7);
  CtxidSource b(7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.Next(), b.Next());
}

TEST_F(NodeServiceTest, AbsentKeyIsNotFound) {
  auto [st, value] = Get(1, "nothing");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(Put(1, "empty", "").ok());
  EXPECT_TRUE(Get(1, "empty").first.ok());  // an empty value is a value
}

TEST_F(NodeServiceTest, IteratorWalksMergedViewInByteOrder) {
  ASSERT_TRUE(node_.state().Apply("c", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}).ok());
  ASSERT_TRUE(node_.state().Apply("other", {{"b2", "x"}}).ok());
  ASSERT_TRUE(Put(1, "b1", "new").ok());
  ASSERT_TRUE(Delete(1, "c").ok());
  ASSERT_TRUE(Put(1, std::string("\xff", 1), "high").ok());
  EXPECT_EQ(Range(1, "b", "d", 100), "b=2;b1=new;");
  EXPECT_EQ(Range(1, "", "", 100), "a=1;b=2;b1=new;d=4;\xff=high;");
  EXPECT_EQ(Range(1, "a", "", 2), "a=1;b=2;");
  EXPECT_EQ(Range(1, "a", "", 0), "");
  EXPECT_EQ(Range(1, "e", "z", 100), "");
}

TEST_F(NodeServiceTest, UnregisteredCallIsRefusedUnlessAllowed) {
  EXPECT_EQ(Put(9, "k", "v").error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  sdk::GetCallArgsRequest r;
  r.mutable_header()->set_ctxid(9);
  sdk::CallArgs args;
  EXPECT_EQ(node_.GetCallArgs(nullptr, &r, &args).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  node_.AllowUnregisteredCalls(true);
  EXPECT_TRUE(Put(9, "k", "v").ok());
  EXPECT_TRUE(node_.GetCallArgs(nullptr, &r, &args).ok());
}

TEST_F(NodeServiceTest, ScriptedFailuresAndRecords) {
  // A node keeps no requests until asked to.
  EXPECT_TRUE(Put(1, "before", "v").ok());
  EXPECT_TRUE(node_.Requests().empty());
  node_.SetRecording(true);
  node_.FailNext("GetObject", code::RpcCode::kUnavailable, "down", 2);
  node_.FailNext("PutObject", code::RpcCode::kInternal, "broken", NodeService::kAlways);
  for (int i = 0; i < 3; ++i) {
    grpc::Status st = Get(1, "k").first;
    if (i < 2) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << i;
      EXPECT_EQ(st.error_message(), "down");
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    }
    EXPECT_EQ(Put(1, "k", "v").error_code(), grpc::StatusCode::INTERNAL) << i;
  }
  std::vector<RecordedRequest> seen = node_.Requests();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].method, "GetObject");
  EXPECT_EQ(seen[1].method, "PutObject");
  EXPECT_EQ(seen[1].ctxid, 1);
  sdk::PutRequest put;
  ASSERT_TRUE(put.ParseFromString(seen[1].request));
  EXPECT_EQ(put.value(), "v");
  EXPECT_EQ(node_.state().Get("c", "k").value(), std::nullopt);  // failed requests did nothing
}

TEST_F(NodeServiceTest, HeldRequestWaitsForRelease) {
  node_.Hold("GetObject");
  node_.Hold("DeleteObject");
  std::atomic<pid_t> holder{0};
  auto held = std::async(std::launch::async, [&] {
    holder = ThisThreadId();
    return Get(1, "k").first;
  });
  ASSERT_TRUE(node_.WaitHeld("GetObject", 1, 10s));
  // Answered, or parked in the hold's wait: then only a change of the
  // script can wake it, and it must go back to waiting unless that change
  // is its release.
  auto settled = [&] {
    return held.wait_for(0s) == std::future_status::ready || ParkedInFutex(getpid(), holder);
  };
  ASSERT_TRUE(PollUntil(settled, 10s));
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  EXPECT_TRUE(Put(1, "k", "v").ok());  // other methods go on
  node_.Release("DeleteObject");       // and releasing another method wakes it for nothing
  ASSERT_TRUE(PollUntil(settled, 10s));
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  node_.Release("GetObject");
  EXPECT_TRUE(held.get().ok());
}

TEST_F(NodeServiceTest, WaitOutputSeesLaterReport) {
  auto waiter = std::async(std::launch::async, [&] { return node_.WaitOutput(1, 10s); });
  Output(1, 201);
  std::optional<sdk::Response> out = waiter.get();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->status(), 201);
  EXPECT_FALSE(node_.WaitOutput(7, 1ms).has_value());
}

TEST_F(NodeServiceTest, LedgerRecordsAndHooks) {
  sdk::Transaction tx;
  tx.set_txid("t1");
  tx.set_initiator("alice");
  ASSERT_TRUE(node_.AddTransaction(tx).ok());
  sdk::QueryTxRequest q;
  q.mutable_header()->set_ctxid(1);
  q.set_txid("t1");
  sdk::QueryTxResponse qr;
  ASSERT_TRUE(node_.QueryTx(nullptr, &q, &qr).ok());
  EXPECT_EQ(qr.tx().initiator(), "alice");
  q.set_txid("t2");
  EXPECT_EQ(node_.QueryTx(nullptr, &q, &qr).error_code(), grpc::StatusCode::NOT_FOUND);

  sdk::ContractCallRequest call;
  call.mutable_header()->set_ctxid(1);
  call.set_method("m");
  sdk::ContractCallResponse cr;
  EXPECT_EQ(node_.ContractCall(nullptr, &call, &cr).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  node_.SetContractCallHandler(
      [](const CallInfo& caller, const sdk::ContractCallRequest& request, sdk::Response* out) {
        out->set_status(200);
        out->set_body(caller.contract + ":" + request.method());
        return code::Err();
      });
  ASSERT_TRUE(node_.ContractCall(nullptr, &call, &cr).ok());
  EXPECT_EQ(cr.response().body(), "c:m");
}

// The plugged-in handlers run with no lock of the node held (each here calls
// back into the node, which would otherwise never answer); a store failure
// they answer reaches the program with its code and text, and what they
// throw is answered as the node's failure, as a handler's own throw is.
TEST_F(NodeServiceTest, PluggedInHandlersRunUnlockedAndWhatTheyThrowIsAnswered) {
  enum class Throws { kNothing, kBusyStore, kBrokenStore, kOther };
  Throws throws = Throws::kNothing;
  auto handle = [&]() -> code::Err {
    EXPECT_EQ(node_.Calls(), 1u);  // takes the node's lock
    switch (throws) {
      case Throws::kNothing:
        break;
      case Throws::kBusyStore:
        return StoreFailure("state file: database is locked", true);
      case Throws::kBrokenStore:
        return StoreFailure("state file: disk I/O error", false);
      case Throws::kOther:
        throw std::runtime_error("out of luck");
    }
    return {};
  };
  node_.SetTransferHandler(
      [&](const CallInfo&, const sdk::TransferRequest&,
          const std::vector<RecordedTransfer>&) -> code::Result<RecordedTransfer> {
        if (code::Err e = handle(); e.failed()) return e;
        return RecordedTransfer{};
      });
  node_.SetContractCallHandler(
      [&](const CallInfo&, const sdk::ContractCallRequest&, sdk::Response*) { return handle(); });
  node_.SetCrossQueryHandler([&](const CallInfo&, const sdk::CrossContractQueryRequest&,
                                 sdk::Response*) { return handle(); });

  const std::pair<const char*, std::function<grpc::Status()>> methods[] = {
      {"Transfer",
       [&] {
         sdk::TransferRequest r;
         r.mutable_header()->set_ctxid(1);
         sdk::TransferResponse out;
         return node_.Transfer(nullptr, &r, &out);
       }},
      {"ContractCall",
       [&] {
         sdk::ContractCallRequest r;
         r.mutable_header()->set_ctxid(1);
         sdk::ContractCallResponse out;
         return node_.ContractCall(nullptr, &r, &out);
       }},
      {"CrossContractQuery",
       [&] {
         sdk::CrossContractQueryRequest r;
         r.mutable_header()->set_ctxid(1);
         sdk::CrossContractQueryResponse out;
         return node_.CrossContractQuery(nullptr, &r, &out);
       }},
  };
  const struct {
    Throws throws;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {Throws::kNothing, grpc::StatusCode::OK, ""},
      {Throws::kBusyStore, grpc::StatusCode::UNAVAILABLE, "state file: database is locked"},
      {Throws::kBrokenStore, grpc::StatusCode::INTERNAL, "state file: disk I/O error"},
      {Throws::kOther, grpc::StatusCode::INTERNAL, "node failure: out of luck"},
  };
  for (const auto& [method, call] : methods) {
    for (const auto& c : cases) {
      throws = c.throws;
      grpc::Status status = call();
      EXPECT_EQ(status.error_code(), c.code) << method << " " << c.message;
      EXPECT_EQ(status.error_message(), c.message) << method;
    }
  }
}

// Over the wire: the node serves, and this test process is a program whose
// connections the node can look up. A call is bound to the process it was
// given to; another process that knows its id gets nothing done in it.
// Over IPv4 and IPv6 loopback (the socket tables differ).
class BoundCallTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (code::Err e = server_.Start(std::string(GetParam()) + ":0"); e.failed()) {
      if (std::string_view(GetParam()) == "[::1]") GTEST_SKIP() << "no IPv6 loopback: " << e.text();
      FAIL() << e.text();
    }
    // Its own process, which holds none of this test's connections.
    auto started = ChildProcess::Start("/bin/sleep", {}, {"600"});
    ASSERT_TRUE(started.ok()) << started.err().text();
    stranger_ = std::move(started).value();
  }

  // Connect: a channel of its own (a connection of its own, not one shared
  // with the test's other channels).
  std::unique_ptr<contract::svc::Syscall::Stub> Connect() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return contract::svc::Syscall::NewStub(
        grpc::CreateCustomChannel(std::string(GetParam()) + ":" + std::to_string(server_.port()),
                                  grpc::InsecureChannelCredentials(), args));
  }

  static grpc::Status Put(contract::svc::Syscall::Stub& stub, int64_t id, const std::string& key) {
    grpc::ClientContext context;
    sdk::PutRequest r;
    r.mutable_header()->set_ctxid(id);
    r.set_key(key);
    r.set_value("v");
    sdk::PutResponse out;
    return stub.PutObject(&context, r, &out);
  }
  static grpc::Status Args(contract::svc::Syscall::Stub& stub, int64_t id) {
    grpc::ClientContext context;
    sdk::GetCallArgsRequest r;
    r.mutable_header()->set_ctxid(id);
    sdk::CallArgs out;
    return stub.GetCallArgs(&context, r, &out);
  }
  static grpc::Status Output(contract::svc::Syscall::Stub& stub, int64_t id) {
    grpc::ClientContext context;
    sdk::SetOutputRequest r;
    r.mutable_header()->set_ctxid(id);
    r.mutable_response()->set_status(200);
    sdk::SetOutputResponse out;
    return stub.SetOutput(&context, r, &out);
  }

  static void ExpectRefused(const grpc::Status& status, const std::string& what) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << what;
    EXPECT_EQ(status.error_message(), "system call from a process that does not run this call")
        << what;
  }

  NodeService node_;
  NodeServer server_{node_};
  std::unique_ptr<ChildProcess> stranger_;
};

TEST_P(BoundCallTest, OnlyTheProgramOfACallActsInIt) {
  const pid_t me = ::getpid();
  const pid_t other = stranger_->pid();
  ASSERT_TRUE(node_.RegisterCall(30, sdk::CallArgs(), "mine", 0, false, me));
  ASSERT_TRUE(node_.RegisterCall(31, sdk::CallArgs(), "theirs", 0, false, other));
  // A nested call goes to another program: bound to that one, not its caller's.
  ASSERT_TRUE(node_.RegisterCall(32, sdk::CallArgs(), "nested", 30, false, other));
  ASSERT_TRUE(node_.RegisterCall(33, sdk::CallArgs(), "anyone"));
  node_.SetRecording(true);

  // The program's system calls of one call come over more than one of its
  // connections; each is its own.
  auto first = Connect();
  auto second = Connect();
  for (auto* stub : {first.get(), second.get(), first.get()}) {
    EXPECT_TRUE(Put(*stub, 30, "k").ok());
    EXPECT_TRUE(Args(*stub, 30).ok());
    EXPECT_TRUE(Put(*stub, 33, "k").ok()) << "a call bound to no process";
  }

  // Here, this process is the stranger: it knows the ids and gets nothing done.
  for (int64_t id : {31, 32}) {
    ExpectRefused(Put(*first, id, "forged"), "PutObject of " + std::to_string(id));
    ExpectRefused(Args(*second, id), "GetCallArgs of " + std::to_string(id));
    ExpectRefused(Output(*first, id), "SetOutput of " + std::to_string(id));
    EXPECT_FALSE(node_.Output(id).has_value()) << id << ": the call still runs";
    EXPECT_EQ(node_.Syscalls(id), 0u) << id << ": a refused request is none of the call's";
    EXPECT_TRUE(node_.RequestsOf(id).empty()) << id;
  }
  EXPECT_TRUE(Output(*second, 30).ok());
  EXPECT_EQ(node_.state().Get("mine", "k").value(), "v");
  EXPECT_EQ(node_.state().Get("theirs", "forged").value(), std::nullopt);
}

// A call bound to a process is served only when the check says yes: where
// it cannot tell (here /proc is a file it cannot read; in the wild, a node
// out of file descriptors), the system call is refused and says why.
TEST(UnknownPeerTest, ACallIsNotServedWhenThePeerCannotBeTold) {
  const std::string unreadable = ::testing::TempDir() + "not-proc-" + std::to_string(::getpid());
  { std::ofstream(unreadable) << "not a folder"; }
  NodeService node(nullptr, unreadable);
  NodeServer server(node);
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  ASSERT_TRUE(node.RegisterCall(40, sdk::CallArgs(), "mine", 0, false, ::getpid()));
  auto stub = contract::svc::Syscall::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  const std::string why =
      "devnode refuses this system call: it cannot tell which process sent it "
      "(cannot read " +
      unreadable + "/net/tcp: Not a directory, nor " + unreadable +
      "/net/tcp6: Not a directory); if devnode is out of file descriptors, "
      "raise its limit (ulimit -n) or close idle connections to its Syscall "
      "port";
  {
    grpc::ClientContext context;
    sdk::PutRequest put;
    put.mutable_header()->set_ctxid(40);
    put.set_key("k");
    put.set_value("v");
    sdk::PutResponse out;
    grpc::Status status = stub->PutObject(&context, put, &out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), why);
  }
  {
    grpc::ClientContext context;
    sdk::SetOutputRequest output;
    output.mutable_header()->set_ctxid(40);
    output.mutable_response()->set_status(200);
    sdk::SetOutputResponse out;
    EXPECT_EQ(stub->SetOutput(&context, output, &out).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  EXPECT_FALSE(node.Output(40).has_value()) << "the call still runs";
  EXPECT_EQ(node.Syscalls(40), 0u);
  // The node itself ends the call: nothing was written in it.
  sdk::SetOutputRequest output;
  output.mutable_header()->set_ctxid(40);
  output.mutable_response()->set_status(200);
  sdk::SetOutputResponse out;
  ASSERT_TRUE(node.SetOutput(nullptr, &output, &out).ok());
  EXPECT_EQ(node.state().Get("mine", "k").value(), std::nullopt);
  server.Stop();
  std::remove(unreadable.c_str());
}

INSTANTIATE_TEST_SUITE_P(Loopback, BoundCallTest, ::testing::Values("127.0.0.1", "[::1]"),
                         [](const auto& p) {
                           return std::string(p.param[0] == '[' ? "IPv6" : "IPv4");
                         });

}  // namespace
}  // namespace tarvik::devnode
