/*
 * Checks the in-memory context in two ways: by calling its operations directly as a contract
 * would, and by running a small contract through Invoke. The direct tests set up a state, perform
 * operations, and compare what the context recorded with what the state holds before and after
 * Finish. Where cases must not influence one another, each builds its own state and context.
 * Several expectations fix boundaries that callers depend on, such as which statuses apply writes
 * and when an iterator takes its view.
 */
#include "tarvik/testing/memory_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik/contract.h"
#include "tarvik/json.h"

namespace tarvik::testing {
namespace {

using code::Err;
using code::RpcCode;

// The framework constructs a new fixture for each test, so state_ starts empty every time.
// Contexts local to a test body are destroyed before it, which keeps their borrowed reference
// valid.
class MemoryContextTest : public ::testing::Test {
 protected:
  MemoryState state_;
};

TEST_F(MemoryContextTest, AbsentKeyIsNotFound) {
  MemoryContext ctx(state_);
  code::Result<std::string> r = ctx.GetObject("nothing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().rpc_code(), RpcCode::kNotFound);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(r.err().text().rfind("rpc error: code = NotFound desc = ", 0), 0u) << r.err().text();
}

// Covers the three kinds of buffered change: a new key, an overwritten key and a deleted key. Each
// is visible to the call at once, while the state keeps its old contents until Finish.
TEST_F(MemoryContextTest, ReadsSeeOwnWritesAndStateOnlyAfterFinish) {
  state_.Put("old", "1");
  state_.Put("gone", "2");
  MemoryContext ctx(state_);
  ASSERT_TRUE(ctx.PutObject("new", "3").ok());
  ASSERT_TRUE(ctx.PutObject("old", "4").ok());
  ASSERT_TRUE(ctx.DeleteObject("gone").ok());

  EXPECT_EQ(ctx.GetObject("new").value(), "3");
  EXPECT_EQ(ctx.GetObject("old").value(), "4");
  EXPECT_EQ(ctx.GetObject("gone").err().rpc_code(), RpcCode::kNotFound);
  // Nothing reached the state yet.
  EXPECT_EQ(state_.Dump(), (std::map<std::string, std::string>{{"old", "1"}, {"gone", "2"}}));

  ctx.Finish(code::OK("done"));
  EXPECT_EQ(state_.Dump(), (std::map<std::string, std::string>{{"new", "3"}, {"old", "4"}}));
  EXPECT_EQ(ctx.output(), code::OK("done"));
}

TEST_F(MemoryContextTest, FinishAppliesOnlyBelow400) {
  const struct {
    int64_t status;
    // 399 and 400 sit on either side of the boundary, so a comparison that is off by one fails
    // here.
    bool applied;
  } cases[] = {{200, true}, {399, true}, {400, false}, {500, false}};
  for (const auto& tc : cases) {
    // A new state for each case, or the "k" applied for 200 would still be present when 400 is
    // checked.
    MemoryState state;
    MemoryContext ctx(state);
    ASSERT_TRUE(ctx.PutObject("k", "v").ok());
    ctx.Finish(code::Response{tc.status, "", ""});
    EXPECT_EQ(state.Get("k").has_value(), tc.applied) << "status " << tc.status;
  }
}

TEST_F(MemoryContextTest, UnfinishedContextChangesNothing) {
  {
    // The inner scope destroys the context before the state is examined.
    MemoryContext ctx(state_);
    ASSERT_TRUE(ctx.PutObject("k", "v").ok());
  }
  EXPECT_TRUE(state_.Dump().empty());
}

TEST_F(MemoryContextTest, ScriptedFailuresHitTheNthUse) {
  state_.Put("k", "v");
  MemoryContext ctx(state_);
  const Err boom = Err::FromRpc(RpcCode::kUnavailable, "down");
  // Stored under use 2, so the first read succeeds, the second fails, and the third succeeds
  // because the failure is spent. The PutObject failure below has no number and hits the very next
  // use.
  ctx.FailNext("GetObject", boom, 2);
  ctx.FailNext("PutObject", boom);

  EXPECT_TRUE(ctx.GetObject("k").ok());
  code::Result<std::string> second = ctx.GetObject("k");
  EXPECT_TRUE(second.err().SameAs(boom));
  EXPECT_TRUE(ctx.GetObject("k").ok());

  EXPECT_TRUE(ctx.PutObject("x", "1").SameAs(boom));
  EXPECT_TRUE(ctx.PutObject("y", "1").ok());

  // Failed uses count: three reads with one failure give 3, and two puts with one failure give 2.
  EXPECT_EQ(ctx.calls("GetObject"), 3);
  EXPECT_EQ(ctx.calls("PutObject"), 2);
  EXPECT_EQ(ctx.calls("DeleteObject"), 0);
  ctx.Finish(code::OK(""));
  EXPECT_FALSE(state_.Get("x").has_value()) << "a failed put is not buffered";
  EXPECT_EQ(state_.Get("y"), "1");
}

TEST_F(MemoryContextTest, EveryOperationCanBeScriptedToFail) {
  const Err boom = Err::New("boom");
  MemoryContext ctx(state_);
  // With a handler in place, the failures of Call and CrossQuery below can come only from the
  // script and not from a missing handler.
  ctx.SetCallHandler([](std::string_view, std::string_view, const code::ArgMap&) {
    return code::Result<code::Response>(code::OK("x"));
  });
  for (const char* op :
       {"GetObject", "PutObject", "DeleteObject", "NewIterator", "QueryTx", "QueryBlock",
        "Transfer", "ContractCall", "CrossContractQuery", "PostLog", "EmitEvent"}) {
    ctx.FailNext(op, boom);
  }
  EXPECT_TRUE(ctx.GetObject("k").err().SameAs(boom));
  EXPECT_TRUE(ctx.PutObject("k", "v").SameAs(boom));
  EXPECT_TRUE(ctx.DeleteObject("k").SameAs(boom));
  auto it = ctx.NewIterator("", "");
  // NewIterator returns no error itself, so a scripted failure shows up as a false Next followed
  // by Error.
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Error().SameAs(boom));
  EXPECT_TRUE(ctx.QueryTx("t").err().SameAs(boom));
  EXPECT_TRUE(ctx.QueryBlock("b").err().SameAs(boom));
  EXPECT_TRUE(ctx.Transfer("bob", code::BigInt(1)).SameAs(boom));
  EXPECT_TRUE(ctx.Call("m", "c", "f", {}).err().SameAs(boom));
  EXPECT_TRUE(ctx.CrossQuery("uri", {}).err().SameAs(boom));
  // Logging returns nothing to check; the lost entry is visible only through the empty logs()
  // below.
  ctx.Logf("lost %d", 1);
  EXPECT_TRUE(ctx.EmitEvent("e", "b").SameAs(boom));
  EXPECT_TRUE(ctx.logs().empty());
  EXPECT_TRUE(ctx.events().empty());
  EXPECT_TRUE(ctx.transfers().empty());
}

TEST_F(MemoryContextTest, IteratorWalksMergedViewInByteOrder) {
  state_.Put("a", "0");
  state_.Put("b1", "1");
  state_.Put("b3", "3");
  state_.Put("b5", "5");
  state_.Put("c", "9");
  // The explicit length fixes the key at two bytes. The 0xff byte sorts after '5' when bytes
  // compare as unsigned, so this key comes after "b5" but still before "c".
  state_.Put(std::string("b\xff", 2), "ff");
  MemoryContext ctx(state_);
  ASSERT_TRUE(ctx.PutObject("b2", "2").ok());
  ASSERT_TRUE(ctx.PutObject("b3", "33").ok());
  ASSERT_TRUE(ctx.DeleteObject("b5").ok());

  // The merged view differs from the state in three places: "b2" exists only in the overlay, "b3"
  // reads 33 instead of 3, and "b5" is hidden by its deletion. An empty limit means no upper
  // bound, which is why "c" appears in that case.
  const struct {
    const char* name;
    std::string start, limit;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"range",
       "b",
       "c",
       {{"b1", "1"}, {"b2", "2"}, {"b3", "33"}, {std::string("b\xff", 2), "ff"}}},
      {"start inclusive, limit exclusive", "b2", "b3", {{"b2", "2"}}},
      {"unbounded limit", "b3", "", {{"b3", "33"}, {std::string("b\xff", 2), "ff"}, {"c", "9"}}},
      {"empty range", "x", "y", {}},
  };
  for (const auto& tc : cases) {
    auto it = ctx.NewIterator(tc.start, tc.limit);
    std::vector<std::pair<std::string, std::string>> got;
    while (it->Next()) got.emplace_back(it->Key(), it->Value());
    EXPECT_TRUE(it->Error().ok()) << tc.name;
    // Asking again after the end must stay false rather than restart the walk.
    EXPECT_FALSE(it->Next()) << tc.name;
    it->Close();
    EXPECT_EQ(got, tc.want) << tc.name;
  }
}

TEST_F(MemoryContextTest, IteratorAsksNothingBeforeFirstNext) {
  MemoryContext ctx(state_);
  auto it = ctx.NewIterator("", "");
  EXPECT_EQ(ctx.calls("NewIterator"), 0);
  // Written after the iterator was created but before its first Next, so finding it proves that
  // the view is taken lazily.
  ASSERT_TRUE(ctx.PutObject("late", "1").ok());
  ASSERT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "late");
  EXPECT_EQ(ctx.calls("NewIterator"), 1);
}

// Once Next answers false, by the end of the range or by a failure, Key and
// Value keep answering the last item handed out, and Close changes nothing.
TEST_F(MemoryContextTest, IteratorKeepsTheLastItemAfterTheWalk) {
  state_.Put("a", "1");
  state_.Put("b", "2");
  MemoryContext ctx(state_);

  auto it = ctx.NewIterator("a", "");
  ASSERT_TRUE(it->Next());
  ASSERT_TRUE(it->Next());
  EXPECT_FALSE(it->Next());
  it->Close();
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Error().ok());
  EXPECT_EQ(it->Key(), "b");
  EXPECT_EQ(it->Value(), "2");

  const Err boom = Err::FromRpc(RpcCode::kUnavailable, "down");
  // The walk above was use 1, so this failure is stored for use 2, the first Next of the iterator
  // created below.
  ctx.FailNext("NewIterator", boom);
  auto failed = ctx.NewIterator("a", "");
  EXPECT_FALSE(failed->Next());
  EXPECT_TRUE(failed->Error().SameAs(boom));
  EXPECT_EQ(failed->Key(), "") << "no item was ever handed out";
}

TEST_F(MemoryContextTest, CallFixtures) {
  MemoryContext ctx(state_);
  ctx.SetInitiator("alice");
  ctx.SetArg("to", "bob");
  // Setting the same argument again replaces "bob"; the lookup below expects "carol".
  ctx.SetArg("to", "carol");
  ctx.SetAuthRequire({"alice", "dave"});
  EXPECT_EQ(ctx.Caller(), "alice");
  EXPECT_EQ(ctx.Initiator(), "alice");
  // An explicit caller overrides the fallback to the initiator but leaves the initiator itself
  // unchanged.
  ctx.SetCaller("contract-x");
  EXPECT_EQ(ctx.Caller(), "contract-x");
  EXPECT_EQ(ctx.Initiator(), "alice");
  EXPECT_EQ(ctx.Args().at("to"), "carol");
  ctx.Args()["extra"] = "x";
  EXPECT_EQ(ctx.Args().count("extra"), 1u) << "Args is the context's own map";
  EXPECT_EQ(ctx.AuthRequire(), (std::vector<std::string>{"alice", "dave"}));
}

TEST_F(MemoryContextTest, TransferAmount) {
  const struct {
    std::string text;
    // Accepted amounts come back in normal form, so "+7" and "007" both give "7". The 30-digit
    // case is too large for a 64-bit integer and must survive intact. An exponent, a leading space
    // and empty text are refused.
    std::optional<std::string> want;  // nullopt: failure "bad amount:" + text
  } cases[] = {{"100", "100"},
               {"+7", "7"},
               {"-3", "-3"},
               {"007", "7"},
               {"123456789012345678901234567890", "123456789012345678901234567890"},
               {"1e3", std::nullopt},
               {" 5", std::nullopt},
               {"", std::nullopt}};
  for (const auto& tc : cases) {
    MemoryContext ctx(state_);
    ctx.SetTransferAmount(tc.text);
    code::Result<code::BigInt> r = ctx.TransferAmount();
    if (tc.want) {
      ASSERT_TRUE(r.ok()) << tc.text;
      EXPECT_EQ(r.value().String(), *tc.want) << tc.text;
    } else {
      ASSERT_FALSE(r.ok()) << tc.text;
      EXPECT_EQ(r.err().text(), "bad amount:" + tc.text);
    }
  }
}

TEST_F(MemoryContextTest, CapturesEventsLogsAndTransfers) {
  MemoryContext ctx(state_);
  // The length is given explicitly because the body starts with a zero byte, at which a plain C
  // string would end.
  ASSERT_TRUE(ctx.EmitEvent("raw", std::string("\0b", 2)).ok());
  ASSERT_TRUE(ctx.EmitJSONEvent("json", nlohmann::json{{"a", 1}}).ok());
  ctx.Logf("n=%d s=%s", 5, "x");
  ASSERT_TRUE(ctx.Transfer("bob", code::BigInt(42)).ok());
  // A transfer without an amount still succeeds and is recorded as "<nil>".
  ASSERT_TRUE(ctx.Transfer("carol", std::nullopt).ok());
  EXPECT_EQ(ctx.events(),
            (std::vector<Event>{{"raw", std::string("\0b", 2)}, {"json", R"({"a":1})"}}));
  EXPECT_EQ(ctx.logs(), (std::vector<std::string>{"n=5 s=x"}));
  EXPECT_EQ(ctx.transfers(),
            (std::vector<std::pair<std::string, std::string>>{{"bob", "42"}, {"carol", "<nil>"}}));
}

TEST_F(MemoryContextTest, QueriesAndCalls) {
  MemoryContext ctx(state_);
  // Both lookups run before any fixture is added, to show that an unknown transaction and an unset
  // handler give the same code.
  EXPECT_EQ(ctx.QueryTx("t1").err().rpc_code(), RpcCode::kNotFound);
  EXPECT_EQ(ctx.Call("m", "c", "f", {}).err().rpc_code(), RpcCode::kNotFound);
  code::Transaction tx;
  tx.txid = "t1";
  tx.initiator = "alice";
  ctx.AddTransaction(tx);
  code::Block block;
  block.blockid = "b1";
  block.height = 7;
  ctx.AddBlock(block);
  EXPECT_EQ(ctx.QueryTx("t1").value(), tx);
  EXPECT_EQ(ctx.QueryBlock("b1").value(), block);
  std::vector<std::string> seen;
  ctx.SetCallHandler(
      [&seen](std::string_view target, std::string_view method, const code::ArgMap& args) {
        seen.push_back(std::string(target) + "|" + std::string(method) + "|" + args.at("a"));
        return code::Result<code::Response>(code::OK("r"));
      });
  EXPECT_EQ(ctx.Call("native", "points", "balance", {{"a", "1"}}).value(), code::OK("r"));
  EXPECT_EQ(ctx.CrossQuery("chain://c?m", {{"a", "2"}}).value(), code::OK("r"));
  EXPECT_EQ(seen, (std::vector<std::string>{"native/points|balance|1", "chain://c?m||2"}));
}

// The record a determinism check compares: every use of state in order (a
// walk as its range, then only the keys it handed out), and every nested
// call; a use refused before it reached anything is not in it.
TEST_F(MemoryContextTest, RecordsStateUsesAndNestedCallsInOrder) {
  using K = Access::Kind;
  state_.Put("a", "1");
  state_.Put("b", "2");
  state_.Put("c", "3");
  MemoryContext ctx(state_);
  ASSERT_FALSE(ctx.GetObject("missing").ok());
  ASSERT_TRUE(ctx.PutObject("d", "4").ok());
  auto it = ctx.NewIterator("b", "");
  ASSERT_TRUE(it->Next());  // b: the walk stops before c and d
  ASSERT_TRUE(ctx.DeleteObject("a").ok());
  // The read of "missing" was use 1, so this failure is stored for use 2, the read of "b" below.
  // That read is refused before it is recorded and leaves no entry in the expected list.
  ctx.FailNext("GetObject", Err::FromRpc(RpcCode::kUnavailable, "down"));
  ASSERT_FALSE(ctx.GetObject("b").ok());
  EXPECT_EQ(ctx.accesses(), (std::vector<Access>{{K::kGet, "missing", ""},
                                                 {K::kPut, "d", "4"},
                                                 {K::kRange, "b", ""},
                                                 {K::kNext, "b", ""},
                                                 {K::kDelete, "a", ""}}));

  // Recorded although it fails, because the missing handler is noticed only after the call has
  // been noted. The next call has an invalid method name and is refused earlier, so it is absent
  // from the expected list.
  ASSERT_FALSE(ctx.Call("native", "points", "balance", {{"of", "bob"}}).ok()) << "no handler";
  ASSERT_FALSE(ctx.Call("native", "points", "bad\xff", {}).ok()) << "cannot be marshalled";
  ctx.SetCallHandler([](std::string_view, std::string_view, const code::ArgMap&) {
    return code::Result<code::Response>(code::OK(""));
  });
  ASSERT_TRUE(ctx.CrossQuery("chain://c?m", {{"a", "2"}}).ok());
  EXPECT_EQ(ctx.contract_calls(),
            (std::vector<NestedCall>{{"native/points", "balance", {{"of", "bob"}}},
                                     {"chain://c?m", "", {{"a", "2"}}}}));
}

// Separates fields that travel as text, where invalid UTF-8 is refused, from those that are bytes:
// event bodies and stored values.
TEST(MemoryContextWireTest, TextThatIsNotUtf8CannotTravel) {
  MemoryState state;
  MemoryContext ctx(state);
  const std::string bad = "\xff";
  const std::string marshal =
      "rpc error: code = Internal desc = grpc: error while marshaling: string field contains "
      "invalid UTF-8";
  EXPECT_EQ(ctx.EmitEvent(bad, "body").text(), marshal);
  EXPECT_TRUE(ctx.EmitEvent("name", bad).ok()) << "bodies are bytes";
  EXPECT_EQ(ctx.Transfer(bad, code::BigInt(1)).text(), marshal);
  EXPECT_EQ(ctx.QueryTx(bad).err().text(), marshal);
  // The invalid byte is in the argument's name; argument values are not checked.
  EXPECT_EQ(ctx.CrossQuery("u", {{bad, "v"}}).err().text(), marshal);
  ctx.Logf("%s", bad);
  EXPECT_TRUE(ctx.logs().empty());
  // Only the event with a valid name was kept; its invalid body did not matter.
  EXPECT_EQ(ctx.events().size(), 1u);

  ASSERT_TRUE(ctx.PutObject("k", bad).ok()) << "values are bytes";
  // The invalid byte makes the message impossible to report, so Finish stores no output and clears
  // the overlay. The successful Finish after it then has nothing left to apply, and "k" stays
  // absent.
  ctx.Finish(code::Errors("bad action " + bad));
  EXPECT_FALSE(ctx.output().has_value());
  ctx.Finish(code::OK(""));
  EXPECT_EQ(state.Get("k"), std::nullopt) << "the unreported call's writes are gone";
}

// Invoked: a contract with one operation of each outcome, and one that is
// written but left out of its export table.
class Invoked : public code::Contract {
 public:
  code::Response Initialize(code::Context&) override { return code::OK(""); }
  code::Response Write(code::Context& ctx) {
    // A missing "v" makes at() throw, which Invoke would turn into a failure response.
    ctx.PutObject("k", ctx.Args().at("v")).IgnoreError();
    return code::OK("wrote " + ctx.Args().at("v"));
  }
  code::Response WriteThenFail(code::Context& ctx) {
    // Writes before refusing, so the test can show that a failing response discards a write that
    // had already succeeded.
    ctx.PutObject("k", "failed").IgnoreError();
    return code::Fail("refused");
  }
  code::Response Throw(code::Context& ctx) {
    ctx.PutObject("k", "thrown").IgnoreError();
    throw std::runtime_error("boom on purpose");
  }
  // Absent from the table below, so dispatch answers "bad method" even though the function exists.
  code::Response Forgotten(code::Context&) { return code::OK("never reached"); }
  // Exported with a signature that is not a contract operation's, to reach the separate "bad
  // method type" answer.
  int Shape(int x) { return x; }

  const code::Exports& exports() const override {
    // A function-local static is built once and lives until the program ends, so the returned
    // reference stays valid.
    static const code::Exports kExports{
        TARVIK_EXPORT(Invoked, Write),
        TARVIK_EXPORT(Invoked, WriteThenFail),
        TARVIK_EXPORT(Invoked, Throw),
        TARVIK_EXPORT(Invoked, Shape),
    };
    return kExports;
  }
};

TEST_F(MemoryContextTest, InvokeRunsTheCallAsTheRunnerDoes) {
  Invoked contract;
  // Exported names are reached with a lower-case first letter: "write" runs Write, while "Write "
  // with its capital and trailing space is refused and quoted back unchanged. Only the write case
  // leaves a value under "k"; the refusing and throwing methods also put one, but it is dropped.
  struct Case {
    const char* method;
    int64_t status;
    std::string message_start;
    std::optional<std::string> stored_k;
  } cases[] = {
      {"write", 200, "", "1"},
      {"writeThenFail", 500, "refused", std::nullopt},
      {"throw", 500, "std::runtime_error: boom on purpose\nthread ", std::nullopt},
      {"forgotten", 500, "bad method forgotten", std::nullopt},
      {"Write ", 500, "bad method Write ", std::nullopt},
      {"shape", 500, "bad method type shape", std::nullopt},
      {"initialize", 200, "", std::nullopt},  // reached outside the table, as by the runner
  };
  for (const Case& c : cases) {
    MemoryState state;
    MemoryContext ctx(state);
    ctx.SetArg("v", "1");
    code::Response r = ctx.Invoke(contract, c.method);
    EXPECT_EQ(r.Status, c.status) << c.method << ": " << r.Message;
    // Only the start is compared, because the text for a thrown exception goes on with thread
    // details. An empty message_start accepts any message, so the status carries those cases.
    EXPECT_EQ(r.Message.rfind(c.message_start, 0), 0u) << c.method << ": " << r.Message;
    EXPECT_EQ(ctx.output(), r) << c.method;  // finished
    EXPECT_EQ(state.Get("k"), c.stored_k) << c.method;
  }
  MemoryState state;
  MemoryContext ctx(state);
  ctx.SetArg("v", "1");
  EXPECT_EQ(ctx.Invoke(contract, "write").Body, "wrote 1");
  // A context serves one call even when that call succeeded, so repeating it throws instead of
  // returning a response.
  EXPECT_THROW(ctx.Invoke(contract, "write"), std::logic_error);
}

}  // namespace
}  // namespace tarvik::testing
