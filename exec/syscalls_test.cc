// The system calls of contractContext against a scripted bridge: the bytes
// and method name of each request, how replies and failures are answered.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "code/escape.h"
#include "contract.pb.h"
#include "exec/contract_context.h"
#include "exec/fake_bridge.h"
#include "tarvik/json.h"

namespace tarvik::exec {
namespace {

namespace sdk = contract::sdk;

// Nonzero, so a request whose header kept the default id would not match the expected bytes.
constexpr int64_t kCtxid = 42;

// Carries the same id that Fixture gives its context; the byte comparison of whole requests relies
// on the two agreeing.
sdk::SyscallHeader Header() {
  sdk::SyscallHeader h;
  h.set_ctxid(kCtxid);
  return h;
}

// With: a request message of type M carrying the call's header, after `fill`.
template <typename M>
std::string With(const std::function<void(M&)>& fill) {
  M m;
  *m.mutable_header() = Header();
  // Runs after the header is in place, so `fill` sets just the fields that belong to the call
  // under test.
  fill(m);
  // The whole message is serialized, so a field the context sets beyond the expected ones shows up
  // as a mismatch, as does a missing one.
  return m.SerializeAsString();
}

// One scripted node and a context that talks to it. The member order matters: ctx is initialized
// from node.Func(), so node must be constructed first, and it is then destroyed last.
struct Fixture {
  FakeBridge node;
  std::unique_ptr<contractContext> ctx = newContractContext(kCtxid, node.Func());
};

TEST(SyscallsTest, RequestOfEachCall) {
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would end after "k".
  const std::string key("k\0\xff", 3);  // keys and values are raw bytes
  const std::string value("\x00v\x80", 3);
  struct Case {
    const char* name;
    // Drops the call's result, because this test looks at the request alone. With no reply
    // scripted, Call and CrossQuery even come back as errors here.
    std::function<void(contractContext&)> run;
    // The name the bridge must see, which can differ from the C++ method: Call goes out as
    // ContractCall, CrossQuery as CrossContractQuery, Logf as PostLog, and EmitJSONEvent shares
    // EmitEvent.
    const char* method;
    std::string request;
  } cases[] = {
      {"PutObject", [&](contractContext& c) { c.PutObject(key, value).IgnoreError(); }, "PutObject",
       With<sdk::PutRequest>([&](auto& m) {
         m.set_key(key);
         m.set_value(value);
       })},
      {"GetObject", [&](contractContext& c) { (void)c.GetObject(key); }, "GetObject",
       With<sdk::GetRequest>([&](auto& m) { m.set_key(key); })},
      {"DeleteObject", [&](contractContext& c) { c.DeleteObject(key).IgnoreError(); },
       "DeleteObject", With<sdk::DeleteRequest>([&](auto& m) { m.set_key(key); })},
      {"QueryTx", [](contractContext& c) { (void)c.QueryTx("tx-1"); }, "QueryTx",
       With<sdk::QueryTxRequest>([](auto& m) { m.set_txid("tx-1"); })},
      {"QueryBlock", [](contractContext& c) { (void)c.QueryBlock("block-9"); }, "QueryBlock",
       With<sdk::QueryBlockRequest>([](auto& m) { m.set_blockid("block-9"); })},
      {"Transfer", [](contractContext& c) { c.Transfer("bob", code::BigInt(1234)).IgnoreError(); },
       "Transfer", With<sdk::TransferRequest>([](auto& m) {
         m.set_to("bob");
         // The amount travels as decimal text, not as a number field, so its size is not bound by
         // an integer type.
         m.set_amount("1234");
       })},
      {"Call",
       [](contractContext& c) {
         (void)c.Call("native", "points", "Invoke", {{"action", "x"}});
       },
       "ContractCall", With<sdk::ContractCallRequest>([](auto& m) {
         m.set_module("native");
         m.set_contract("points");
         m.set_method("Invoke");
         auto* p = m.add_args();
         p->set_key("action");
         p->set_value("x");
       })},
      {"CrossQuery",
       [](contractContext& c) {
         (void)c.CrossQuery("cross://points/Query", {{"a", "1"}});
       },
       "CrossContractQuery", With<sdk::CrossContractQueryRequest>([](auto& m) {
         m.set_uri("cross://points/Query");
         auto* p = m.add_args();
         p->set_key("a");
         p->set_value("1");
       })},
      {"Logf", [](contractContext& c) { c.Logf("n=%d s=%s %05.1f", 5, "x", 2.5); }, "PostLog",
       With<sdk::PostLogRequest>([](auto& m) { m.set_entry("n=5 s=x 002.5"); })},
      {"EmitEvent", [&](contractContext& c) { c.EmitEvent("moved", value).IgnoreError(); },
       "EmitEvent", With<sdk::EmitEventRequest>([&](auto& m) {
         m.set_name("moved");
         m.set_body(value);
       })},
      {"EmitJSONEvent",
       [](contractContext& c) {
         // The keys are deliberately out of order here: nlohmann::json keeps object keys sorted,
         // so the body below starts with "n" and ends with "to". The inner list is not made of key
         // and value pairs, so it becomes the array ["a",null].
         nlohmann::json v = {{"to", "bob"}, {"n", 3}, {"ok", true}, {"tags", {"a", nullptr}}};
         c.EmitJSONEvent("moved", v).IgnoreError();
       },
       "EmitEvent", With<sdk::EmitEventRequest>([](auto& m) {
         m.set_name("moved");
         m.set_body(R"({"n":3,"ok":true,"tags":["a",null],"to":"bob"})");
       })},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new node and context for each case, so the recorded calls start out empty and index 0 is
    // this case's request.
    Fixture f;
    tc.run(*f.ctx);
    // Must be fatal, since the next lines index the first call. It also catches a system call that
    // sends more than one request.
    ASSERT_EQ(f.node.calls().size(), 1u);
    EXPECT_EQ(f.node.calls()[0].method, tc.method);
    // Both sides go through PrintableBytes so that a mismatch in raw bytes can be read in the
    // failure message.
    EXPECT_EQ(code::PrintableBytes(f.node.calls()[0].bytes), code::PrintableBytes(tc.request));
  }
}

TEST(SyscallsTest, BridgeErrorPassesThroughUnchanged) {
  // Each case runs one call and answers its error; a result holds no value.
  struct Case {
    const char* name;
    // Returns a plain Err so that calls answering an Err and calls answering a result can share
    // one loop; the latter check that the result is not ok before taking its error out.
    std::function<code::Err(contractContext&)> run;
  } cases[] = {
      {"PutObject", [](contractContext& c) { return c.PutObject("k", "v"); }},
      {"GetObject",
       [](contractContext& c) {
         auto r = c.GetObject("k");
         EXPECT_FALSE(r.ok());
         return r.err();
       }},
      {"DeleteObject", [](contractContext& c) { return c.DeleteObject("k"); }},
      {"QueryTx",
       [](contractContext& c) {
         auto r = c.QueryTx("t");
         EXPECT_FALSE(r.ok());
         return r.err();
       }},
      {"QueryBlock",
       [](contractContext& c) {
         auto r = c.QueryBlock("b");
         EXPECT_FALSE(r.ok());
         return r.err();
       }},
      {"Transfer", [](contractContext& c) { return c.Transfer("bob", code::BigInt(1)); }},
      {"Call",
       [](contractContext& c) {
         auto r = c.Call("m", "c", "f", {});
         EXPECT_FALSE(r.ok());
         return r.err();
       }},
      {"CrossQuery",
       [](contractContext& c) {
         auto r = c.CrossQuery("u", {});
         EXPECT_FALSE(r.ok());
         return r.err();
       }},
      {"EmitEvent", [](contractContext& c) { return c.EmitEvent("e", "b"); }},
      {"EmitJSONEvent", [](contractContext& c) { return c.EmitJSONEvent("e", 1); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    const code::Err failure = code::Err::FromRpc(code::RpcCode::kNotFound, "no such thing");
    // Scripted before the call runs; the same Err is then the yardstick for what comes back, so
    // wrapping it or adding text to it would fail the comparison.
    f.node.Fail(failure);
    code::Err got = tc.run(*f.ctx);
    EXPECT_TRUE(got.SameAs(failure)) << got.text();
    EXPECT_EQ(f.node.calls().size(), 1u) << "no retry";
  }
}

// The scripted failure answers one request and the next one succeeds, so a context that remembered
// the error would fail the second PutObject.
TEST(SyscallsTest, FailureLeavesNothingBehind) {
  Fixture f;
  f.node.Fail(code::Err::New("down"));
  EXPECT_TRUE(f.ctx->PutObject("k", "v").failed());
  EXPECT_TRUE(f.ctx->PutObject("k", "v").ok());
  ASSERT_EQ(f.node.calls().size(), 2u);
  // Equal bytes show that the failed attempt did not alter what the context sends next, as a
  // per-call counter would.
  EXPECT_EQ(f.node.calls()[0].bytes, f.node.calls()[1].bytes);
}

TEST(SyscallsTest, LogfDropsFailuresAndSendsOneEntryPerCall) {
  Fixture f;
  // One failure for each of the first two entries; the third gets the ordinary empty reply.
  f.node.Fail(code::Err::FromRpc(code::RpcCode::kUnavailable, "connection refused"));
  f.node.Fail(code::Err::FromRpc(code::RpcCode::kUnavailable, "connection refused"));
  f.ctx->Logf("first %s", "line");
  f.ctx->Logf("second");
  f.ctx->Logf("%d%%", 100);
  // Three requests for three calls: a failed entry is neither sent again nor does it keep later
  // ones from going out.
  ASSERT_EQ(f.node.calls().size(), 3u);
  const char* want[] = {"first line", "second", "100%"};
  for (size_t i = 0; i < 3; ++i) {
    sdk::PostLogRequest got;
    ASSERT_TRUE(got.ParseFromString(f.node.calls()[i].bytes));
    EXPECT_EQ(f.node.calls()[i].method, "PostLog");
    EXPECT_EQ(got.entry(), want[i]) << "no line break added";
  }
}

TEST(SyscallsTest, TransferAmountText) {
  struct Case {
    const char* name;
    // Empty stands for a transfer without an amount, which is sent as the text "<nil>" and is
    // distinct from zero, sent as "0".
    std::optional<code::BigInt> amount;
    const char* text;
  } cases[] = {
      {"negative", code::BigInt(-5), "-5"},
      {"zero", code::BigInt(0), "0"},
      {"absent", std::nullopt, "<nil>"},
      {"beyond 64 bits", code::BigInt::Parse("+00123456789012345678901234567890"),
       "123456789012345678901234567890"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    // The context passes the amount on without judging it: -5, zero and an absent amount are all
    // sent and reported as successful. The 30-digit case loses its plus sign and leading zeros but
    // no digits.
    EXPECT_TRUE(f.ctx->Transfer("bob", tc.amount).ok());
    auto req = f.node.Last<sdk::TransferRequest>();
    EXPECT_EQ(req.amount(), tc.text);
    EXPECT_EQ(req.to(), "bob");
    // The sender is left blank in the request; the context does not fill it in.
    EXPECT_EQ(req.from(), "");
  }
}

// PairsOf: the argument pairs of a recorded request, and how many there were.
template <typename M>
std::pair<code::ArgMap, int> PairsOf(const M& m) {
  // A map merges repeated keys, so the number of pairs is returned beside it. Pairs a=1 and a=2
  // would give a map of one entry but a count of 2, which ArgumentPairs would notice.
  code::ArgMap out;
  for (const auto& p : m.args()) out[p.key()] = p.value();
  return {out, m.args_size()};
}

TEST(SyscallsTest, ArgumentPairs) {
  // The second value holds a NUL and a byte that is not valid UTF-8, so it arrives whole only if
  // arguments are treated as raw bytes.
  const code::ArgMap two = {{"amount", "10"}, {"to", std::string("b\0\xfe", 3)}};
  for (const code::ArgMap& args : {code::ArgMap{}, two}) {
    SCOPED_TRACE(args.size());
    Fixture f;
    (void)f.ctx->Call("m", "c", "f", args);
    (void)f.ctx->CrossQuery("u", args);
    // Both calls were answered with empty replies and their results dropped; the requests are
    // recorded all the same, in the order of the calls.
    ASSERT_EQ(f.node.calls().size(), 2u);
    sdk::ContractCallRequest call;
    ASSERT_TRUE(call.ParseFromString(f.node.calls()[0].bytes));
    sdk::CrossContractQueryRequest query;
    ASSERT_TRUE(query.ParseFromString(f.node.calls()[1].bytes));
    const auto want = std::make_pair(args, static_cast<int>(args.size()));
    EXPECT_EQ(PairsOf(call), want);
    EXPECT_EQ(PairsOf(query), want);
  }
}

TEST(SyscallsTest, ResponseStatusWidenedWithSign) {
  // The negative values catch a conversion by way of an unsigned type: -1 must stay -1 and not
  // become 4294967295. The extremes catch any narrowing.
  const int32_t statuses[] = {-1, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max(), 200};
  for (int32_t status : statuses) {
    SCOPED_TRACE(status);
    Fixture f;
    sdk::ContractCallResponse call;
    call.mutable_response()->set_status(status);
    call.mutable_response()->set_message("msg");
    call.mutable_response()->set_body(std::string("\0body", 5));
    // Replies are handed out in the order they are queued, so this one answers Call and the next
    // one CrossQuery. The calls below must keep that order, because the two replies are different
    // message types.
    f.node.Reply(call);
    sdk::CrossContractQueryResponse query;
    *query.mutable_response() = call.response();
    f.node.Reply(query);
    const code::Response want{.Status = status, .Message = "msg", .Body = std::string("\0body", 5)};

    auto got = f.ctx->Call("m", "c", "f", {});
    EXPECT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got.value(), want);
    got = f.ctx->CrossQuery("u", {});
    EXPECT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(got.value(), want);
  }
}

TEST(SyscallsTest, EmptyReplies) {
  Fixture f;  // the fake answers every request with an empty reply
  auto value = f.ctx->GetObject("k");
  EXPECT_TRUE(value.ok());
  // An empty reply to GetObject is a success with an empty value, not an error.
  EXPECT_EQ(value.value(), "");

  auto tx = f.ctx->QueryTx("t");
  EXPECT_TRUE(tx.ok());
  // Success without a record: the result is ok, but its optional is empty. Callers therefore have
  // to check both before reading the transaction.
  EXPECT_FALSE(tx.value().has_value());

  auto block = f.ctx->QueryBlock("b");
  EXPECT_TRUE(block.ok());
  EXPECT_FALSE(block.value().has_value());

  // A success without a response is no response at all: answered as an
  // error rather than a zero-status Response that would read as success.
  auto call = f.ctx->Call("m", "c", "f", {});
  EXPECT_EQ(call.err().text(), "node answered no response");
  auto query = f.ctx->CrossQuery("u", {});
  EXPECT_EQ(query.err().text(), "node answered no response");
}

TEST(SyscallsTest, LedgerRecordsFromReplies) {
  Fixture f;
  sdk::QueryTxResponse tx_reply;
  tx_reply.mutable_tx()->set_txid("t1");
  tx_reply.mutable_tx()->add_tx_outputs()->set_amount("5");
  // Queued ahead of the block reply, so QueryTx has to be the first call below.
  f.node.Reply(tx_reply);
  sdk::QueryBlockResponse block_reply;
  block_reply.mutable_block()->set_blockid("b1");
  // A negative height shows that the signed value is copied as it is, without a range check.
  block_reply.mutable_block()->set_height(-7);
  f.node.Reply(block_reply);

  auto tx = f.ctx->QueryTx("t1");
  ASSERT_TRUE(tx.ok());
  // Fatal, like the check before it, because the lines below dereference the optional.
  ASSERT_TRUE(tx.value().has_value());
  EXPECT_EQ(tx.value()->txid, "t1");
  ASSERT_EQ(tx.value()->tx_outputs.size(), 1u);
  EXPECT_EQ(tx.value()->tx_outputs[0].amount, "5");

  auto block = f.ctx->QueryBlock("b1");
  ASSERT_TRUE(block.ok());
  ASSERT_TRUE(block.value().has_value());
  EXPECT_EQ(block.value()->blockid, "b1");
  EXPECT_EQ(block.value()->height, -7);
}

TEST(SyscallsTest, EmitJSONEventEncodesConvertibleValues) {
  Fixture f;
  EXPECT_TRUE(f.ctx->EmitJSONEvent("m", std::map<std::string, int>{{"b", 2}, {"a", 1}}).ok());
  EXPECT_TRUE(f.ctx->EmitJSONEvent("v", std::vector<std::string>{"x", "é\n"}).ok());
  EXPECT_TRUE(f.ctx->EmitJSONEvent("s", std::string("plain")).ok());
  ASSERT_EQ(f.node.calls().size(), 3u);
  // In these raw strings \n is a backslash and an n: the encoder escapes the line break but leaves
  // é as UTF-8. The map comes out sorted by key, and a plain string gains its JSON quotes.
  const char* want[] = {R"({"a":1,"b":2})", R"(["x","é\n"])", R"("plain")"};
  for (size_t i = 0; i < 3; ++i) {
    sdk::EmitEventRequest got;
    ASSERT_TRUE(got.ParseFromString(f.node.calls()[i].bytes));
    EXPECT_EQ(got.body(), want[i]);
  }
}

TEST(SyscallsTest, EmitJSONEventThatCannotBeEncodedSendsNothing) {
  Fixture f;
  // These bytes are not valid UTF-8, which nlohmann::json refuses to serialize. The failure must
  // come back as an Err rather than escape as an exception.
  code::Err e = f.ctx->EmitJSONEvent("bad", std::string("\xff\xfe"));
  EXPECT_TRUE(e.failed());
  // A search backwards from position 0 can match at the start only, so this tests for the prefix.
  EXPECT_EQ(e.text().rfind("json: ", 0), 0u) << e.text();
  // Encoding comes before the request, so no event with a partial body reaches the node.
  EXPECT_TRUE(f.node.calls().empty());
}

// Creating an iterator makes no system call, so a contract pays nothing for one it never advances.
TEST(SyscallsTest, NewIteratorAloneSendsNothing) {
  Fixture f;
  auto it = f.ctx->NewIterator("a", "z");
  ASSERT_NE(it, nullptr);
  EXPECT_TRUE(f.node.calls().empty());
}

}  // namespace
}  // namespace tarvik::exec
