/*
 * Drives whole contract calls through RunContract against a FakeBridge standing in for the node,
 * and checks the system calls it receives. A test queues the node's answers in the order the calls
 * will come (GetCallArgs first, SetOutput last), runs a contract, then reads the recorded
 * requests. Probe supplies operations that return, echo their input or throw, Keeper holds on to
 * its context, and Unlisted exports nothing. The last two tests leave the runner out and query a
 * contractContext directly after Init().
 */
#include "exec/run_contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "contract.pb.h"
#include "exec/contract_context.h"
#include "exec/fake_bridge.h"
#include "exec/stack_dump.h"

namespace tarvik::exec {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Kept out of line so that each thrower has a stack frame of its own. The dump test looks for
// these names in the first frames, and inlining could remove them.
[[gnu::noinline]] void ThrowFromDeepInside() { throw std::runtime_error("deep failure"); }
[[gnu::noinline]] void ThrowFirst() { throw std::invalid_argument("first, caught inside"); }
[[gnu::noinline]] void ThrowSecond() { throw std::logic_error("second, escapes"); }

// A contract whose operations report what reached them.
class Probe : public code::Contract {
 public:
  code::Response Initialize(code::Context&) override { return code::OK("Initialize"); }
  code::Response Transfer(code::Context&) { return code::OK("Transfer"); }
  code::Response TransferFrom(code::Context&) { return code::OK("TransferFrom"); }
  // Exported as "A-B.C", which no C++ identifier can spell, so its table entry is written with
  // MakeOperation. The method "a-b.c" title-cases to that name.
  code::Response Dashed(code::Context&) { return code::OK("Dashed"); }
  code::Response Args(code::Context& ctx) {
    std::string body;
    // The pairs come out in the map's order, not in the order the call sent them, and each ends
    // with ";".
    for (const auto& [k, v] : ctx.Args()) body += k + "=" + v + ";";
    return code::OK(body);
  }
  code::Response Status(code::Context& ctx) {
    // Parsed as 64 bits so that values beyond int32 get into the response, and the narrowing is
    // left to the report. std::stoi would throw on 4294967496 before that.
    return code::Response{std::stoll(ctx.Args()["status"]), "", "s"};
  }
  code::Response Throw(code::Context&) {
    ThrowFromDeepInside();
    return code::OK("unreachable");
  }
  code::Response OutOfRange(code::Context&) {
    std::vector<int> v;
    // The vector is empty, so at(3) throws from inside the C++ library and the top frame belongs
    // to libstdc++ rather than to the contract.
    return code::OK(std::to_string(v.at(3)));
  }
  // Operations that catch an exception of their own before one escapes.
  code::Response CatchThenThrow(code::Context&) {
    // The first exception is already destroyed when ThrowSecond runs, so only its recorded trace
    // could be mistaken for the escaping one's.
    try {
      ThrowFirst();
    } catch (const std::exception&) {
    }
    ThrowSecond();
    return code::OK("unreachable");
  }
  code::Response ThrowInHandler(code::Context&) {
    try {
      ThrowFirst();
    } catch (const std::exception&) {
      // Thrown while the first exception is still being handled: two exceptions are alive at once,
      // and the report must pick the newer.
      ThrowSecond();
    }
    return code::OK("unreachable");
  }
  code::Response CatchThenRethrow(code::Context&) {
    try {
      ThrowSecond();
    } catch (const std::exception&) {
      try {
        ThrowFirst();
      } catch (const std::exception&) {
      }
      // Rethrows the logic_error, which is current again once the inner handler has ended. The
      // most recent throw was ThrowFirst's, so a runner that remembered just the latest trace
      // would report the wrong stack.
      throw;
    }
    return code::OK("unreachable");
  }
  // Returns int instead of code::Response, so its export entry is found but has the wrong type:
  // "bad method type shape" rather than "bad method shape".
  int Shape(code::Context&) { return 1; }

  const code::Exports& exports() const override {
    static const code::Exports kExports{
        TARVIK_EXPORT(Probe, Initialize),
        TARVIK_EXPORT(Probe, Transfer),
        TARVIK_EXPORT(Probe, TransferFrom),
        TARVIK_EXPORT(Probe, Args),
        TARVIK_EXPORT(Probe, Status),
        TARVIK_EXPORT(Probe, Throw),
        TARVIK_EXPORT(Probe, OutOfRange),
        TARVIK_EXPORT(Probe, CatchThenThrow),
        TARVIK_EXPORT(Probe, ThrowInHandler),
        TARVIK_EXPORT(Probe, CatchThenRethrow),
        TARVIK_EXPORT(Probe, Shape),
        code::MakeOperation<Probe>(this, "A-B.C", &Probe::Dashed),
    };
    return kExports;
  }
};

contract::sdk::CallArgs Args(const std::string& method,
                             std::vector<std::pair<std::string, std::string>> pairs = {}) {
  contract::sdk::CallArgs args;
  args.set_method(method);
  // Pairs are added in the given order and repeated keys are kept, which the duplicate-argument
  // test relies on.
  for (auto& [k, v] : pairs) {
    auto* p = args.add_args();
    p->set_key(k);
    p->set_value(v);
  }
  return args;
}

// Runs one call whose GetCallArgs answers `args`; answers the reported output.
contract::sdk::SetOutputRequest RunCall(const contract::sdk::CallArgs& args, FakeBridge* node,
                                        int64_t ctxid = 7) {
  Probe probe;
  // Queued before the run because GetCallArgs is the first call the runner makes. Nothing is
  // queued for SetOutput, which the fake node then accepts.
  node->Reply(args);
  RunContract(ctxid, probe, node->Func());
  EXPECT_EQ(node->calls().back().method, "SetOutput");
  return node->Last<contract::sdk::SetOutputRequest>();
}

// Keeper: a contract that keeps its call's context and an iterator of it
// past the call, as the points store keeps the last call's context.
class Keeper : public code::Contract {
 public:
  code::Response Initialize(code::Context& ctx) override {
    kept = code::KeepContext(ctx);
    walk = ctx.NewIterator("a", "b");
    return code::OK("");
  }
  const code::Exports& exports() const override {
    static const code::Exports kExports{TARVIK_EXPORT(Keeper, Initialize)};
    return kExports;
  }

  // Each of these holds a share of the context, so both must be released before it is freed.
  std::shared_ptr<code::Context> kept;
  std::unique_ptr<code::Iterator> walk;
};

// A context kept past its call stays valid (the runner shares it rather than
// freeing it under the holder); its later system calls carry the finished
// call's id. Without the share this is a use after free, which ASan reports.
TEST(RunContractTest, ContextKeptPastItsCallStaysValid) {
  FakeBridge node;
  Keeper keeper;
  node.Reply(Args("initialize", {{"who", "alice"}}));
  RunContract(41, keeper, node.Func());
  ASSERT_EQ(node.calls().back().method, "SetOutput");
  ASSERT_NE(keeper.kept, nullptr);

  EXPECT_EQ(keeper.kept->Args(), (code::ArgMap{{"who", "alice"}}));
  EXPECT_TRUE(keeper.kept->PutObject("k", "v").ok());
  EXPECT_EQ(node.calls().back().method, "PutObject");
  EXPECT_EQ(node.Last<contract::sdk::PutRequest>().header().ctxid(), 41);

  // Next() is what asks the node for a page, so this request goes out long after Initialize
  // created the iterator.
  EXPECT_FALSE(keeper.walk->Next());  // the fake node answers an empty page
  EXPECT_EQ(node.calls().back().method, "NewIterator");
  EXPECT_EQ(node.Last<contract::sdk::IteratorRequest>().header().ctxid(), 41);

  // The holders' shares are the only ones left: letting go frees the context.
  std::weak_ptr<code::Context> weak = keeper.kept;
  keeper.kept.reset();
  EXPECT_FALSE(weak.expired()) << "the iterator still holds it";
  keeper.walk.reset();
  EXPECT_TRUE(weak.expired());
}

// Title-casing raises the first letter of each word and leaves the others alone: "transferFrom"
// becomes "TransferFrom", while "TRANSFER" stays as it is and matches no entry. Error messages
// carry the name as sent, so an empty method gives "bad method " with its trailing blank.
TEST(RunContractTest, MethodReachesTitleCasedOperation) {
  struct Case {
    const char* method;
    int32_t status;
    const char* message;
    const char* body;
  } cases[] = {
      {"transfer", 200, "", "Transfer"},
      {"transferFrom", 200, "", "TransferFrom"},
      {"initialize", 200, "", "Initialize"},
      {"Initialize", 200, "", "Initialize"},
      {"a-b.c", 200, "", "Dashed"},
      {"TRANSFER", 500, "bad method TRANSFER", ""},
      {"balance_of", 500, "bad method balance_of", ""},
      {"transfer from", 500, "bad method transfer from", ""},
      {"", 500, "bad method ", ""},
      {"shape", 500, "bad method type shape", ""},
  };
  for (const auto& c : cases) {
    FakeBridge node;
    contract::sdk::SetOutputRequest out = RunCall(Args(c.method), &node);
    EXPECT_EQ(out.header().ctxid(), 7) << c.method;
    EXPECT_EQ(out.response().status(), c.status) << c.method;
    EXPECT_EQ(out.response().message(), c.message) << c.method;
    EXPECT_EQ(out.response().body(), c.body) << c.method;
    // One GetCallArgs and one SetOutput: these operations make no system calls, and a second
    // report would show up here. Being an ASSERT, it also guards the index below.
    ASSERT_EQ(node.calls().size(), 2u) << c.method;
    EXPECT_EQ(node.calls()[0].method, "GetCallArgs") << c.method;
  }
}

// A contract whose export table leaves out Initialize.
class Unlisted : public code::Contract {
 public:
  // An override of a virtual method of code::Contract, so it can be called without a table entry.
  code::Response Initialize(code::Context&) override { return code::OK("Initialize"); }
  const code::Exports& exports() const override {
    static const code::Exports kExports{};
    return kExports;
  }
};

// Only the exact name after title-casing gets this treatment: "INITIALIZE" is still a bad method,
// as is any other name when the table is empty.
TEST(RunContractTest, InitializeIsReachedWithoutAnExportEntry) {
  struct Case {
    const char* method;
    const char* message;
    const char* body;
  } cases[] = {
      {"initialize", "", "Initialize"},
      {"Initialize", "", "Initialize"},
      {"INITIALIZE", "bad method INITIALIZE", ""},
      {"transfer", "bad method transfer", ""},
  };
  for (const auto& c : cases) {
    FakeBridge node;
    // RunCall builds a Probe, so its steps are repeated here for a different contract.
    node.Reply(Args(c.method));
    Unlisted contract;
    RunContract(4, contract, node.Func());
    auto out = node.Last<contract::sdk::SetOutputRequest>();
    EXPECT_EQ(out.response().message(), c.message) << c.method;
    EXPECT_EQ(out.response().body(), c.body) << c.method;
  }
}

TEST(RunContractTest, LaterDuplicateArgumentWins) {
  FakeBridge node;
  auto out = RunCall(
      Args("args", {{"a", "1"}, {"", "empty"}, {"a", "2"}, {"b", std::string("\0x", 2)}}), &node);
  // The empty key is a valid one and sorts first. The length is passed because the value of "b"
  // holds a NUL byte, where a plain C string would end: 7 + 4 + 5 = 16 bytes.
  EXPECT_EQ(out.response().body(), std::string("=empty;a=2;b=\0x;", 16));
}

// The report keeps the low 32 bits of the status. 2147483648 is 2^31, which sets just the sign bit
// and so reads back as INT32_MIN.
TEST(RunContractTest, StatusNarrowedTo32Bits) {
  struct Case {
    const char* status;
    int32_t want;
  } cases[] = {
      {"4294967496", 200},  // 2^32 + 200
      {"-1", -1},
      {"2147483648", INT32_MIN},
      {"404", 404},
  };
  for (const auto& c : cases) {
    FakeBridge node;
    EXPECT_EQ(RunCall(Args("status", {{"status", c.status}}), &node).response().status(), c.want)
        << c.status;
  }
}

TEST(RunContractTest, GetCallArgsFailureIsReportedWithoutRunning) {
  FakeBridge node;
  // The failure is used up by GetCallArgs, so the SetOutput that follows still succeeds and can
  // carry the error text as its message.
  node.Fail(code::Err::FromRpc(code::RpcCode::kUnavailable, "connection refused"));
  Probe probe;
  RunContract(3, probe, node.Func());
  ASSERT_EQ(node.calls().size(), 2u);
  auto out = node.Last<contract::sdk::SetOutputRequest>();
  EXPECT_EQ(out.header().ctxid(), 3);
  EXPECT_EQ(out.response().status(), 500);
  EXPECT_EQ(out.response().message(), "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(out.response().body(), "");
}

TEST(RunContractTest, ThrowReportsThrowSiteStackThenNextCallIsServed) {
  struct Case {
    const char* method;
    const char* first_line;
    const char* top;  // in the first frames of the failing thread
  } cases[] = {
      {"throw", "std::runtime_error: deep failure", "ThrowFromDeepInside"},
      // Thrown inside the C++ library (vector::at): still caught at the throw.
      {"outOfRange", "std::out_of_range: ", "libstdc++"},
      // An exception caught inside the operation never stands in for the
      // one that escapes, whether it is gone or still being handled.
      {"catchThenThrow", "std::logic_error: second, escapes", "ThrowSecond"},
      {"throwInHandler", "std::logic_error: second, escapes", "ThrowSecond"},
      {"catchThenRethrow", "std::logic_error: second, escapes", "ThrowSecond"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FakeBridge node;
    auto out = RunCall(Args(c.method), &node);
    EXPECT_EQ(out.response().status(), 500);
    EXPECT_EQ(out.response().body(), "");
    const std::string& dump = out.response().message();
    EXPECT_THAT(dump, StartsWith(c.first_line)) << dump;
    EXPECT_LE(dump.size(), kStackDumpLimit);
    EXPECT_THAT(dump, HasSubstr("\nthread ")) << dump;
    // This wording appears only when the trace recorded at the throw was found; the fallback
    // header speaks of where the failure was caught.
    EXPECT_THAT(dump, HasSubstr("where the exception was thrown")) << dump;
    // The first frame lines name the throwing code, not the catching runner.
    size_t first_frame = dump.find("#0 ");
    ASSERT_NE(first_frame, std::string::npos) << dump;
    // Takes frames #0 to #2. Frames further out may change with the build, but the thrower has to
    // be among these.
    std::string top = dump.substr(first_frame, dump.find("#3 ") - first_frame);
    EXPECT_THAT(top, HasSubstr(c.top)) << dump;
    EXPECT_THAT(top, Not(HasSubstr("ThrowFirst"))) << dump;
    // A fresh node and Probe on the same thread: an escaped exception must leave nothing behind
    // that spoils the next call.
    FakeBridge next;
    EXPECT_EQ(RunCall(Args("transfer"), &next).response().body(), "Transfer");
  }
}

TEST(RunContractTest, FailedReportIsLogged) {
  FakeBridge node;
  node.Reply(Args("transfer"));
  // Second in the queue, so GetCallArgs succeeds and it is SetOutput that fails. RunContract drops
  // that error, which leaves the log line as its one trace.
  node.Fail(code::Err::FromRpc(code::RpcCode::kUnavailable, "gone"));
  Probe probe;
  ::testing::internal::CaptureStderr();
  RunContract(1, probe, node.Func());
  std::string err = ::testing::internal::GetCapturedStderr();
  // The pattern has to match all of the captured text, so an extra line on standard error fails
  // the test too.
  EXPECT_THAT(
      err, ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                   "Setoutput error:rpc error: code = Unavailable desc = gone\n"));
}

// Amounts are decimal digits with an optional sign, of any length: the 30-digit case is far beyond
// 64 bits. String() gives the normal form, so "+7" and "007" both read "7".
TEST(ContractContextTest, TransferAmount) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: fails with "bad amount:<text>"
  } cases[] = {
      {"100", "100"},
      {"+7", "7"},
      {"-3", "-3"},
      {"007", "7"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1e3", nullptr},
      {"0x10", nullptr},
      {" 5", nullptr},
      {"1_000", nullptr},
      {"", nullptr},
      {"+", nullptr},
  };
  for (const auto& c : cases) {
    FakeBridge node;
    contract::sdk::CallArgs args;
    args.set_transfer_amount(c.text);
    node.Reply(args);
    auto ctx = newContractContext(1, node.Func());
    // Init() succeeds even for malformed text; the amount is judged when TransferAmount() is
    // called.
    ASSERT_TRUE(ctx->Init().ok());
    auto got = ctx->TransferAmount();
    if (c.want == nullptr) {
      EXPECT_EQ(got.err().text(), std::string("bad amount:") + c.text) << c.text;
    } else {
      EXPECT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(got.value().String(), c.want) << c.text;
    }
  }
}

TEST(ContractContextTest, CallInformation) {
  FakeBridge node;
  contract::sdk::CallArgs args = Args("m", {{"k", "v"}});
  args.set_initiator("alice");
  args.add_auth_require("bob");
  args.add_auth_require("carol");
  node.Reply(args);
  auto ctx = newContractContext(-9, node.Func());
  ASSERT_TRUE(ctx->Init().ok());
  // A negative context id reaches the node unchanged.
  EXPECT_EQ(node.Last<contract::sdk::GetCallArgsRequest>().header().ctxid(), -9);
  // Method() answers the name as sent, not title-cased; RunContract passes this raw name to
  // Dispatch.
  EXPECT_EQ(ctx->Method(), "m");
  EXPECT_EQ(ctx->Initiator(), "alice");
  EXPECT_EQ(ctx->Caller(), "alice");
  EXPECT_EQ(ctx->AuthRequire(), (std::vector<std::string>{"bob", "carol"}));
  ctx->Args()["k"] = "changed";
  EXPECT_EQ(ctx->Args().at("k"), "changed");  // the context's own map
}

}  // namespace
}  // namespace tarvik::exec
