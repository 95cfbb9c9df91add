/*
 * Tests the node's system call handlers in process: small helpers build a request for a context
 * id, pass a null server context, and hand back what the handler answered. The fixture registers
 * call 1 before each test, and tests add further ids where they need a second or an unknown
 * caller. Pending writes are checked through the helpers, committed ones by reading the node's
 * state store, so the two views can be compared. Two tests run a blocking request or wait on a
 * second thread.
 */
#include "devnode/core/node_service.h"

#include <gtest/gtest.h>

#include <future>

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;

// Handlers are called directly; no transport.
class NodeServiceTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so call 1 starts with no pending writes and key
  // space "c" starts empty.
  void SetUp() override { node_.RegisterCall(1, sdk::CallArgs(), "c"); }

  // Returns the status unchecked, because some tests expect the write to be refused. An ok here
  // means the write is buffered for the call, not committed.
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
  // The value is an empty string both for a stored empty value and for a failed read; only the
  // status tells them apart.
  std::pair<grpc::Status, std::string> Get(int64_t id, const std::string& key) {
    sdk::GetRequest r;
    r.mutable_header()->set_ctxid(id);
    r.set_key(key);
    sdk::GetResponse out;
    grpc::Status st = node_.GetObject(nullptr, &r, &out);
    return {st, out.value()};
  }
  // Flattens the answer to "key=value;" per item in the order received, so one string comparison
  // checks content, order and count.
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
  // Ends the call, which commits or drops its buffered writes. The fatal assertion leaves only
  // this helper; the calling test carries on.
  void Output(int64_t id, int32_t status) {
    sdk::SetOutputRequest r;
    r.mutable_header()->set_ctxid(id);
    r.mutable_response()->set_status(status);
    sdk::SetOutputResponse out;
    ASSERT_TRUE(node_.SetOutput(nullptr, &r, &out).ok());
  }

  NodeService node_;
};

TEST_F(NodeServiceTest, WritesApplyOnlyWithSuccessfulOutput) {
  struct Case {
    int32_t status;
    bool applied;
  } cases[] = {{200, true}, {399, true}, {-1, true}, {400, false}, {500, false}};
  for (const auto& c : cases) {
    // Seeded again on each round, since a round that commits deletes "gone" from the shared store.
    node_.state().Apply("c", {{"gone", "old"}});
    // Registering id 2 again forgets the previous round's call, including its output.
    node_.RegisterCall(2, sdk::CallArgs(), "c");
    ASSERT_TRUE(Put(2, "k", std::to_string(c.status)).ok());
    ASSERT_TRUE(Delete(2, "gone").ok());
    // The call reads its own writes; others do not see them yet.
    EXPECT_EQ(Get(2, "k").second, std::to_string(c.status));
    EXPECT_EQ(Get(2, "gone").first.error_code(), grpc::StatusCode::NOT_FOUND);
    // Call 1 shares key space "c" but not call 2's buffer, so it still reads the committed value.
    EXPECT_EQ(Get(1, "gone").second, "old");
    Output(2, c.status);
    EXPECT_EQ(node_.Output(2)->status(), c.status);
    if (c.applied) {
      EXPECT_EQ(node_.state().Get("c", "k"), std::to_string(c.status)) << c.status;
      EXPECT_EQ(node_.state().Get("c", "gone"), std::nullopt) << c.status;
    } else {
      // Not compared with nullopt: the -1 round committed "-1" under "k", and that value is still
      // there in the 400 and 500 rounds.
      EXPECT_NE(node_.state().Get("c", "k"), std::to_string(c.status)) << c.status;
      EXPECT_EQ(node_.state().Get("c", "gone"), "old") << c.status;
    }
  }
}

TEST_F(NodeServiceTest, AbsentKeyIsNotFound) {
  auto [st, value] = Get(1, "nothing");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  ASSERT_TRUE(Put(1, "empty", "").ok());
  EXPECT_TRUE(Get(1, "empty").first.ok());  // an empty value is a value
}

TEST_F(NodeServiceTest, IteratorWalksMergedViewInByteOrder) {
  node_.state().Apply("c", {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  node_.state().Apply("other", {{"b2", "x"}});
  ASSERT_TRUE(Put(1, "b1", "new").ok());
  ASSERT_TRUE(Delete(1, "c").ok());
  ASSERT_TRUE(Put(1, std::string("\xff", 1), "high").ok());
  // The limit is exclusive, so "d" stays out; "c" is hidden by the pending delete, and the pending
  // "b1" sorts between "b" and "d".
  EXPECT_EQ(Range(1, "b", "d", 100), "b=2;b1=new;");
  // The byte 0xff must come last, which holds only if bytes compare as unsigned. "b2" is missing
  // because it lives in another key space.
  EXPECT_EQ(Range(1, "", "", 100), "a=1;b=2;b1=new;d=4;\xff=high;");
  EXPECT_EQ(Range(1, "a", "", 2), "a=1;b=2;");
  // A cap of 0 means no items, not unlimited.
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
  // Covers rounds 0 and 1; round 2 reaches the real handler and gets NOT_FOUND, which also shows
  // that the failed puts buffered nothing.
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
  EXPECT_EQ(node_.state().Get("c", "k"), std::nullopt);  // failed requests did nothing
}

TEST_F(NodeServiceTest, HeldRequestWaitsForRelease) {
  node_.Hold("GetObject");
  auto held = std::async(std::launch::async, [&] { return Get(1, "k").first; });
  // Makes sure the request has reached the hold; otherwise the timeout below could pass merely
  // because the thread had not started.
  ASSERT_TRUE(node_.WaitHeld("GetObject", 1, 10s));
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  // This write also decides the result: the held read runs after it and finds "k", where an
  // earlier read would have got NOT_FOUND.
  EXPECT_TRUE(Put(1, "k", "v").ok());  // other methods go on
  node_.Release("GetObject");
  EXPECT_TRUE(held.get().ok());
}

TEST_F(NodeServiceTest, WaitOutputSeesLaterReport) {
  // The output may arrive before or after this thread starts waiting; the result must be 201
  // either way.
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
  node_.AddTransaction(tx);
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
  // The handler sees the caller's key space from its registration, "c", and the request's method,
  // "m", hence the body "c:m". A default HandlerResult means ok.
  node_.SetContractCallHandler(
      [](const CallInfo& caller, const sdk::ContractCallRequest& request, sdk::Response* out) {
        out->set_status(200);
        out->set_body(caller.contract + ":" + request.method());
        return HandlerResult{};
      });
  ASSERT_TRUE(node_.ContractCall(nullptr, &call, &cr).ok());
  EXPECT_EQ(cr.response().body(), "c:m");
}

}  // namespace
}  // namespace tarvik::devnode
