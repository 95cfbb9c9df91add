// devnode with real contract programs: the transaction rule, nested calls,
// native transfers, the ledger, overlapping calls, the script runner, bad
// input, and the store: its failures, the state file, snapshots.
#include "devnode/node/dev_node.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "devnode/core/display.h"
#include "devnode/node/request_for_tests.h"
#include "devnode/node/wait_for_tests.h"
#include "devnode/shell/shell.h"
#include "sync/mutex.h"

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;

// WaitUntilDead: waits until process `pid` has ended: gone, or a zombie
// whose threads have all exited (only then can its parent reap it).
bool WaitUntilDead(pid_t pid, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    bool zombie = false;
    int threads = -1;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) zombie = line.find('Z') != std::string::npos;
      if (line.rfind("Threads:", 0) == 0) threads = std::stoi(line.substr(8));
    }
    if (threads == -1 || (zombie && threads <= 1)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void RemoveStateFile(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(path.string() + suffix);
  }
}

// TempPath: a state file path of this test process, with no file there yet.
std::filesystem::path TempPath(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() /
              ("devnode-" + name + "-" + std::to_string(::getpid()) + ".db");
  RemoveStateFile(path);
  return path;
}

// RelayOnStateFile: the relay contract as "a", with its state in `path`.
DevNodeOptions RelayOnStateFile(const std::filesystem::path& path) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  options.state_path = path.string();
  return options;
}

using Args = std::vector<std::pair<std::string, std::string>>;

// Two copies of the relay program, "a" and "b"; "a" holds 100 native units.
class DevNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DevNodeOptions options;
    options.contracts = {{"a", RELAY_CONTRACT_PATH}, {"b", RELAY_CONTRACT_PATH}};
    options.funds["a"] = code::BigInt(100);
    auto started = DevNode::Start(options, log_);
    ASSERT_TRUE(started.ok()) << started.err().text();
    node_ = std::move(started).value();
  }

  CallOutcome Run(const std::string& contract, const std::string& method, Args args) {
    return node_->Call(contract, Request(method, std::move(args)));
  }

  std::optional<std::string> State(const std::string& contract, const std::string& key) {
    return node_->state().Get(contract, key).value();
  }

  std::ostringstream log_;
  std::unique_ptr<DevNode> node_;
};

TEST_F(DevNodeTest, WritesCountOnlyWhenTheCallSucceeds) {
  EXPECT_EQ(Run("a", "put", {{"key", "x"}, {"value", "1"}}).status, 200);
  EXPECT_EQ(State("a", "x"), "1");
  CallOutcome failed = Run("a", "put", {{"key", "y"}, {"value", "2"}, {"fail", "1"}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(State("a", "y"), std::nullopt);
  EXPECT_EQ(State("b", "x"), std::nullopt) << "each contract has a state of its own";
  EXPECT_EQ(Run("a", "get", {{"key", "x"}}).body, "1");
  EXPECT_EQ(Run("a", "get", {{"key", "nope"}}).message,
            "rpc error: code = NotFound desc = no value for the key");
}

TEST_F(DevNodeTest, NestedCallsBelongToTheCallersTransaction) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> args;
    int64_t status;
    std::optional<std::string> b_after;
  } cases[] = {
      {"nested write kept",
       {{"to", "b"}, {"method", "put"}, {"key", "k1"}, {"value", "v"}},
       200,
       "v"},
      {"caller fails after",
       {{"to", "b"}, {"method", "put"}, {"key", "k2"}, {"value", "v"}, {"fail", "1"}},
       500,
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::string key = c.args[2].second;
    CallOutcome out = Run("a", "forward", c.args);
    EXPECT_EQ(out.status, c.status) << c.name << ": " << out.message;
    EXPECT_EQ(State("b", key), c.b_after) << c.name;
  }

  // The nested call sees what its caller's transaction holds so far.
  EXPECT_EQ(Run("a", "forward", {{"to", "b"}, {"method", "get"}, {"key", "k1"}}).body, "v");

  // A query runs the method but never writes.
  CallOutcome asked = Run("a", "ask", {{"uri", "b/put"}, {"key", "q"}, {"value", "1"}});
  EXPECT_EQ(asked.status, 200) << asked.message;
  EXPECT_EQ(State("b", "q"), std::nullopt);
  EXPECT_EQ(Run("a", "ask", {{"uri", "b/get"}, {"key", "k1"}}).body, "v");
}

TEST_F(DevNodeTest, NestedCallErrorsAreClear) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> args;
    std::string message;
  } cases[] = {
      {"forward",
       {{"to", "zz"}, {"method", "get"}},
       "rpc error: code = NotFound desc = no contract named \"zz\" (have: a, b)"},
      {"ask",
       {{"uri", "nothing"}},
       "rpc error: code = InvalidArgument desc = bad uri \"nothing\": want <contract>/<method>"},
  };
  for (const Case& c : cases) {
    CallOutcome out = Run("a", c.method, c.args);
    EXPECT_EQ(out.status, 500);
    EXPECT_EQ(out.message, c.message);
  }
  // a -> b -> a would wait on a's own lock: refused.
  CallOutcome loop = Run("a", "forward", {{"to", "b"}, {"method", "ask"}, {"uri", "a/get"}});
  EXPECT_EQ(loop.status, 500);
  EXPECT_NE(
      loop.message.find("re-entrant call refused: a is already in this call chain (a -> b -> a)"),
      std::string::npos)
      << loop.message;
}

TEST_F(DevNodeTest, TransfersMoveFundedBalancesAndUndoOnFailure) {
  EXPECT_EQ(Run("a", "pay", {{"to", "bob"}, {"amount", "30"}}).status, 200);
  EXPECT_EQ(node_->Balance("a").String(), "70");
  EXPECT_EQ(node_->Balance("bob").String(), "30");

  CallOutcome short_of = Run("a", "pay", {{"to", "bob"}, {"amount", "1000"}});
  EXPECT_EQ(short_of.message,
            "rpc error: code = FailedPrecondition desc = balance of a is 70, short of 1000");
  EXPECT_EQ(Run("a", "pay", {{"to", "bob"}, {"amount", "5"}, {"fail", "1"}}).status, 500);
  EXPECT_EQ(node_->Balance("a").String(), "70");
  EXPECT_EQ(Run("b", "pay", {{"to", "bob"}, {"amount", "1"}}).status, 500);
  EXPECT_EQ(Run("a", "pay", {{"to", "bob"}}).message,
            "rpc error: code = InvalidArgument desc = bad amount \"<nil>\": want base-10 digits");
}

// A call's transfers stand only when it answers a status below 400; a
// nested call's join its caller's only then, and are dropped otherwise even
// when the caller succeeds.
TEST_F(DevNodeTest, TransfersStandOnlyBelowStatus400NestedCallsToo) {
  ASSERT_EQ(Run("a", "pay", {{"to", "b"}, {"amount", "50"}}).status, 200);
  std::map<std::string, int> want = {{"a", 50}, {"b", 50}, {"bob", 0}, {"carol", 0}};
  auto balances_are_as_wanted = [&] {
    for (const auto& [account, amount] : want) {
      EXPECT_EQ(node_->Balance(account).String(), std::to_string(amount)) << account;
    }
  };
  for (int64_t status : {200, 399, 400, 404, 500}) {
    SCOPED_TRACE("status " + std::to_string(status));
    bool kept = status < 400;
    CallOutcome top =
        Run("a", "pay", {{"to", "bob"}, {"amount", "1"}, {"status", std::to_string(status)}});
    EXPECT_EQ(top.status, status) << top.message;
    if (kept) {
      want["a"] -= 1;
      want["bob"] += 1;
    }
    balances_are_as_wanted();
    // b pays carol inside a's call and answers `status`; a answers 200.
    CallOutcome nested = Run("a", "forward",
                             {{"to", "b"},
                              {"method", "pay"},
                              {"pass.to", "carol"},
                              {"amount", "2"},
                              {"status", std::to_string(status)},
                              {"own", "1"}});
    EXPECT_EQ(nested.status, 200) << nested.message;
    EXPECT_EQ(nested.body, std::to_string(status));
    if (kept) {
      want["b"] -= 2;
      want["carol"] += 2;
    }
    balances_are_as_wanted();
  }
}

TEST_F(DevNodeTest, EveryCallIsATransactionInABlock) {
  CallOutcome first = Run("a", "put", {{"key", "x"}, {"value", "1"}});
  CallOutcome second = Run("a", "whoami", {{"txid", first.txid}});
  EXPECT_EQ(second.status, 200) << second.message;
  EXPECT_EQ(second.body, "alice");
  auto tx = node_->Tx(first.txid).value();
  ASSERT_TRUE(tx);
  auto block = node_->BlockById(tx->blockid()).value();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->txids(0), first.txid);
  EXPECT_EQ(block->next_hash(), node_->Tx(second.txid).value()->blockid());
  EXPECT_EQ(Run("a", "whoami", {{"txid", "tx-999999"}}).message,
            "rpc error: code = NotFound desc = no such transaction");
}

// Top-level calls run one at a time. A nested call takes no turn of its
// program (its caller may hold it), so without that rule a nested b.incr
// and a top-level b.incr would overlap: both read n before either's output
// commits, and one update is lost. A delayed SetOutput (the commit) holds
// the window open.
TEST_F(DevNodeTest, OverlappingCallsLoseNoUpdate) {
  node_->service().SetDelay("SetOutput", 20ms);
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (bool nested : {true, false, true, false}) {
    threads.emplace_back([&, nested] {
      for (int i = 0; i < kEach; ++i) {
        CallOutcome out = nested
                              ? Run("a", "forward", {{"to", "b"}, {"method", "incr"}, {"key", "n"}})
                              : Run("b", "incr", {{"key", "n"}});
        EXPECT_EQ(out.status, 200) << out.message << out.err.text();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(State("b", "n"), std::to_string(4 * kEach));
}

TEST_F(DevNodeTest, ScriptRunnerReportsEachFailure) {
  std::ostringstream out;
  Shell shell(*node_, out);
  std::istringstream script(R"(# a script
as bob
call a put key=k value="two words"
expect status=200
call a get key=k
expect body="two words"
expect status=500
call nowhere get
get a k
range a "" "" --max 1
call a get key="unclosed
bogus
)");
  EXPECT_FALSE(shell.RunScript(script, "t.devnode", /*echo=*/true));
  EXPECT_EQ(shell.failures(), 4) << out.str();
  const std::string text = out.str();
  for (const char* want : {
           "error at t.devnode:7: expected status 500, got 200",
           "error at t.devnode:8: no contract named \"nowhere\" (have: a, b)",
           "  k = \"two words\"",
           "error at t.devnode:11: column 16: unclosed quote",
           "error at t.devnode:12: unknown command \"bogus\" (try help)",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
  }
}

// expect event= and log=: an event anywhere in the call's list, by name or
// name and body; a log entry that contains the text. A failure names what
// was expected and what the call emitted or logged.
TEST_F(DevNodeTest, ExpectChecksEventsAndLogs) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: the expectation holds
  } cases[] = {
      {"expect event=Moved", nullptr},
      {"expect event=Noted", nullptr},  // not the first event
      {"expect event=Moved:5", nullptr},
      {"expect event=Noted:a:b", nullptr},  // the name ends at the first colon
      {"expect event=Moved event=Noted log=bob log=audit status=200", nullptr},
      {"expect log=\"moved 5 to bob\"", nullptr},  // the whole entry
      {"expect log=\"5 to\"", nullptr},            // or a part of it
      {"expect event=Moved:6", "expected event Moved with body 6, got events Moved:5, Noted:a:b"},
      {"expect event=Moved:", "expected event Moved with body \"\", got events Moved:5"},
      {"expect event=moved", "expected event moved, got events Moved:5"},  // names are exact
      {"expect event=Moved event=Gone status=200", "expected event Gone, got events Moved:5"},
      {"expect log=Bob", "expected a log containing Bob, got logs \"moved 5 to bob\", audit"},
      {"expect event=:5", "expect event= needs an event name: event=NAME or event=NAME:BODY"},
      {"expect log=", "expect log= needs the text a log entry contains: log=TEXT"},
      {"expect evnt=Moved", "expect checks status, message, body, event or log, not \"evnt\""},
  };
  std::ostringstream out;
  Shell shell(*node_, out);
  ASSERT_TRUE(shell.Execute(
      "call a note log=\"moved 5 to bob\" log2=audit event=Moved body=5 event2=Noted body2=a:b"))
      << out.str();
  for (const Case& c : cases) {
    out.str("");
    EXPECT_EQ(shell.Execute(c.line, "t"), c.error == nullptr) << c.line << "\n" << out.str();
    if (c.error != nullptr) {
      EXPECT_NE(out.str().find(std::string("error at t: ") + c.error), std::string::npos)
          << c.line << "\n"
          << out.str();
    }
  }
  // A long list is cut, saying how much more there was.
  ASSERT_TRUE(shell.Execute("call a note log=x repeat=12 event=E"));
  out.str("");
  EXPECT_FALSE(shell.Execute("expect log=y"));
  EXPECT_NE(out.str().find("expected a log containing y, got logs x, x, x, x, x, x, x, x, x, x and "
                           "2 more\n"),
            std::string::npos)
      << out.str();
  // A call that emitted and logged nothing says so.
  ASSERT_TRUE(shell.Execute("call a put key=k value=v"));
  out.str("");
  EXPECT_FALSE(shell.Execute("expect event=Moved"));
  EXPECT_FALSE(shell.Execute("expect log=moved"));
  EXPECT_NE(out.str().find("expected event Moved, got no events"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("expected a log containing moved, got no logs"), std::string::npos)
      << out.str();
}

TEST_F(DevNodeTest, DumpAndLoadRoundTrip) {
  const std::string key("k\0\xff", 3);
  ASSERT_TRUE(node_->state().Apply("a", {{key, "v\n"}, {"plain", "1"}}).ok());
  auto file = std::filesystem::temp_directory_path() /
              ("devnode-dump-" + std::to_string(::getpid()) + ".txt");
  std::ostringstream out;
  Shell shell(*node_, out);
  ASSERT_TRUE(shell.Execute("dump " + Quote(file.string()))) << out.str();
  ASSERT_TRUE(node_->state().Apply("a", {{key, std::nullopt}, {"plain", "changed"}}).ok());
  ASSERT_TRUE(shell.Execute("load " + Quote(file.string()))) << out.str();
  EXPECT_EQ(State("a", key), "v\n");
  EXPECT_EQ(State("a", "plain"), "1");
  std::ofstream(file) << "call a get\n";
  EXPECT_FALSE(shell.Execute("load " + Quote(file.string())));
  EXPECT_NE(out.str().find("a dump holds only put and delete lines; nothing loaded"),
            std::string::npos);
  std::filesystem::remove(file);
}

// Steps: the methods of a trace's system calls, in order.
std::vector<std::string> Steps(const CallTrace& t) {
  std::vector<std::string> out;
  for (const TraceStep& s : t.steps) out.push_back(s.method);
  return out;
}

const TraceStep* FindStep(const CallTrace& t, const std::string& method) {
  for (const TraceStep& s : t.steps) {
    if (s.method == method) return &s;
  }
  return nullptr;
}

TEST_F(DevNodeTest, TracesShowEverySystemCallWithNestedCallsUnderTheirCaller) {
  CallOutcome out = Run("a", "forward",
                        {{"to", "b"},
                         {"method", "put"},
                         {"key", "k"},
                         {"value", std::string(100, 'v')},
                         {"fail", "1"}});
  ASSERT_EQ(out.status, 500) << out.message;
  ASSERT_TRUE(out.trace);
  const CallTrace& t = *out.trace;
  EXPECT_TRUE(t.failed());
  EXPECT_EQ(t.txid, out.txid) << "a failed call has a transaction id and a trace";
  EXPECT_EQ(Steps(t).size(), out.syscalls);
  const TraceStep* call = FindStep(t, "ContractCall");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->key, "b.put");
  ASSERT_EQ(call->nested.size(), 1u);
  const CallTrace& nested = call->nested[0];
  EXPECT_EQ(nested.contract, "b");
  EXPECT_EQ(nested.status, 200);
  const TraceStep* put = FindStep(nested, "PutObject");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->key, "k");
  EXPECT_EQ(put->value_size, 100u);
  EXPECT_EQ(put->value.size(), TraceBook::kValueBytes);
  EXPECT_EQ(Steps(t).back(), "SetOutput");

  // The nested call's lines sit deeper than the system call that made it.
  std::string text = FormatTrace(t, "");
  size_t at = text.find("  ContractCall b.put  -> ok");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("\n    b.put  status 200", at), std::string::npos) << text;
  EXPECT_NE(text.find("\n      PutObject k = vvv"), std::string::npos) << text;
  EXPECT_NE(text.find("... (100 bytes)"), std::string::npos) << text;
  EXPECT_NE(text.find(out.txid + "  a.forward  status 500 failed after the nested call"),
            std::string::npos)
      << text;

  // A failed system call shows its code and text; `trace` finds the call.
  CallOutcome missing = Run("a", "get", {{"key", "nope"}});
  std::ostringstream shown;
  Shell shell(*node_, shown);
  ASSERT_TRUE(shell.Execute("trace " + missing.txid)) << shown.str();
  EXPECT_NE(shown.str().find("GetObject nope  -> NotFound: no value for the key"),
            std::string::npos)
      << shown.str();
  // `trace last`: the most recent call, not an older one.
  CallOutcome latest = Run("a", "put", {{"key", "z"}, {"value", "1"}});
  std::ostringstream last;
  Shell last_shell(*node_, last);
  ASSERT_TRUE(last_shell.Execute("trace last"));
  EXPECT_EQ(last.str().rfind("  " + latest.txid + "  a.put  status 200  (3 system calls, ", 0), 0u)
      << last.str();
  EXPECT_NE(last.str().find("    PutObject z = 1 (1 byte)  -> ok"), std::string::npos)
      << last.str();
  EXPECT_EQ(last.str().find(missing.txid), std::string::npos) << last.str();
  EXPECT_FALSE(shell.Execute("trace tx-999999"));
  EXPECT_NE(shown.str().find("no trace of tx-999999: devnode keeps the last 256 calls"),
            std::string::npos)
      << shown.str();
}

// Another process on this machine that learns the ids of running calls
// (here the test itself, over a connection of its own) gets nothing done in
// them, while the programs they were given to go on unhindered.
TEST_F(DevNodeTest, AnotherProcessCannotActInsideARunningCall) {
  NodeService& service = node_->service();
  service.SetRecording(true);
  service.Hold("SetOutput");
  auto call = std::async(std::launch::async, [&] {
    return Run("a", "forward", {{"to", "b"}, {"method", "put"}, {"key", "k"}, {"value", "mine"}});
  });
  // b's nested call has written and waits to report its output; a's waits
  // for it: both run.
  ASSERT_TRUE(service.WaitHeld("SetOutput", 1, 20s));
  std::set<int64_t> running;
  for (const RecordedRequest& r : service.Requests()) running.insert(r.ctxid);
  ASSERT_EQ(running.size(), 2u);

  auto stub = contract::svc::Syscall::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(node_->NodePort()), grpc::InsecureChannelCredentials()));
  for (int64_t id : running) {
    grpc::ClientContext put_context;
    sdk::PutRequest put;
    put.mutable_header()->set_ctxid(id);
    put.set_key("k");
    put.set_value("forged");
    sdk::PutResponse put_out;
    grpc::Status status = stub->PutObject(&put_context, put, &put_out);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << id;
    EXPECT_EQ(status.error_message(), "system call from a process that does not run this call");
    grpc::ClientContext args_context;
    sdk::GetCallArgsRequest args;
    args.mutable_header()->set_ctxid(id);
    sdk::CallArgs args_out;
    EXPECT_EQ(stub->GetCallArgs(&args_context, args, &args_out).error_code(),
              grpc::StatusCode::PERMISSION_DENIED)
        << id;
  }

  service.Release("SetOutput");
  CallOutcome out = call.get();
  ASSERT_EQ(out.status, 200) << out.message << out.err.text();
  EXPECT_EQ(State("b", "k"), "mine");
  ASSERT_TRUE(out.trace);
  EXPECT_EQ(Steps(*out.trace),
            (std::vector<std::string>{"GetCallArgs", "ContractCall", "SetOutput"}))
      << "the refused requests are none of the call's";
}

TEST_F(DevNodeTest, ReportCountsCallsFailuresAndState) {
  // Each put makes three system calls, the failing one too: GetCallArgs,
  // PutObject, SetOutput. The report adds up what the calls counted.
  std::vector<size_t> put_syscalls;
  for (Args args : {Args{{"key", "k1"}, {"value", "12345"}}, Args{{"key", "k2"}, {"value", "1"}},
                    Args{{"key", "k3"}, {"value", "1"}, {"fail", "1"}}}) {
    put_syscalls.push_back(Run("a", "put", args).syscalls);
  }
  Run("a", "get", {{"key", "k1"}});
  Run("a", "forward", {{"to", "b"}, {"method", "get"}, {"key", "none"}});
  auto costs = node_->traces().Costs();
  const MethodCost& put = costs.at({"a", "put"});
  EXPECT_EQ(put.calls, 3u);
  EXPECT_EQ(put.failures, 1u);
  EXPECT_EQ(put.entries_written, 3u);
  EXPECT_EQ(put.bytes_written, (2u + 5u) + (2u + 1u) + (2u + 1u));
  EXPECT_EQ(put.entries_read, 0u);
  EXPECT_EQ(put.times.size(), 3u);
  EXPECT_EQ(put_syscalls, (std::vector<size_t>{3, 3, 3}));
  EXPECT_EQ(put.syscalls_min, 3u);
  EXPECT_EQ(put.syscalls_max, 3u);
  EXPECT_EQ(put.syscalls_total, 9u);
  const MethodCost& get = costs.at({"a", "get"});
  EXPECT_EQ(get.entries_read, 1u);
  EXPECT_EQ(get.bytes_read, 5u);
  // A nested call counts under its own contract and method.
  const MethodCost& nested = costs.at({"b", "get"});
  EXPECT_EQ(nested.calls, 1u);
  EXPECT_EQ(nested.failures, 1u);
  EXPECT_EQ(costs.at({"a", "forward"}).entries_read, 0u);

  std::ostringstream shown;
  Shell shell(*node_, shown);
  ASSERT_TRUE(shell.Execute("report"));
  EXPECT_NE(shown.str().find("a.put"), std::string::npos) << shown.str();
  EXPECT_NE(shown.str().find("b.get"), std::string::npos) << shown.str();
}

TEST_F(DevNodeTest, BadInputSaysWhatToDo) {
  auto file = std::filesystem::temp_directory_path() /
              ("devnode-bad-" + std::to_string(::getpid()) + ".txt");
  auto link = file.string() + ".link";
  std::filesystem::remove(file);
  std::filesystem::remove(link);
  std::ofstream(file) << "keep\n";
  std::filesystem::create_symlink(file, link);
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"range a \"\" \"\" --max -1", "--max wants a whole number from 1 to 999999999, got -1"},
      {"prefix a x --max 0", "--max wants a whole number from 1 to 999999999, got 0"},
      {"range a \"\" \"\" --max 1x", "got 1x"},
      {"get a k --max 3", "unknown option --max (get takes no options)"},
      {"call a get --force",
       "unknown option --force (call takes --amount VALUE, --as VALUE, "
       "--auth VALUE, --check-determinism, --trace)"},
      {"dump " + Quote(file.string()),
       "exists; to replace it: dump --force " + Quote(file.string())},
      {"dump --force " + Quote(link), "is a symbolic link; dump does not follow links"},
      {"dump --force", "--force needs a FILE: dump --force FILE"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Shell shell(*node_, out);
    EXPECT_FALSE(shell.Execute(c.line)) << c.line;
    EXPECT_NE(out.str().find(c.error), std::string::npos) << c.line << "\n" << out.str();
  }
  std::ifstream kept(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep\n");

  std::ostringstream out;
  Shell shell(*node_, out);
  ASSERT_TRUE(shell.Execute("dump --force " + Quote(file.string()))) << out.str();
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(file);
  std::filesystem::remove(link);
}

// Text from a contract never reaches the transcript raw.
TEST_F(DevNodeTest, ContractTextIsShownSafely) {
  Run("a", "put", {{"key", "k"}, {"value", "line one\n\x1b[2Jline two"}});
  std::ostringstream out;
  Shell shell(*node_, out);
  ASSERT_TRUE(shell.Execute("call a get key=k"));
  EXPECT_NE(out.str().find("  body: line one\n    \\x1b[2Jline two\n"), std::string::npos)
      << out.str();
  EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
}

TEST(DevNodeStartTest, ProgramsThatDoNotStartAreReported) {
  struct Case {
    std::vector<ContractProgram> contracts;
    std::string error;
  } cases[] = {
      {{{"x", "/nonexistent/program"}},
       "contract x (/nonexistent/program) did not start: cannot run /nonexistent/program: No "
       "such file or directory"},
      {{{"x", "/bin/false"}}, "contract x (/bin/false) did not start: it exited with status 1"},
      {{{"x", RELAY_CONTRACT_PATH}, {"x", RELAY_CONTRACT_PATH}}, "contract x is given twice"},
  };
  for (const Case& c : cases) {
    DevNodeOptions options;
    options.contracts = c.contracts;
    std::ostringstream log;
    auto started = DevNode::Start(options, log);
    EXPECT_FALSE(started.ok());
    EXPECT_EQ(started.err().text().rfind(c.error, 0), 0u) << started.err().text();
  }
  DevNodeOptions bad_state;
  bad_state.state_path = "/nonexistent/dir/state.db";
  std::ostringstream log;
  EXPECT_NE(DevNode::Start(bad_state, log).err().text().find("cannot open state file"),
            std::string::npos);
}

TEST(DevNodeTimeoutTest, ACallThatHangsIsGivenUpAndChangesNothing) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  options.call_timeout = std::chrono::milliseconds(300);
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  NodeService& service = (*started)->service();
  // The late call writes, then reports its output; holding its output shows
  // when both have been tried.
  service.Hold("SetOutput");
  CallOutcome out = (*started)->Call("a", Request("sleep", {{"ms", "600"}}));
  EXPECT_NE(out.err.text().find("DeadlineExceeded"), std::string::npos) << out.err.text();
  ASSERT_TRUE(service.WaitHeld("SetOutput", 1, 20s));
  service.Release("SetOutput");
  EXPECT_EQ((*started)->Call("a", Request("incr", {{"key", "n"}})).status, 200);
  EXPECT_EQ((*started)->state().Get("a", "slept").value(), std::nullopt);
  EXPECT_EQ((*started)->state().Get("a", "n").value(), "1");
}

// One program that stops answering (a debugger, SIGSTOP) delays no other
// program's pings, and quitting does not wait for it.
TEST(DevNodeProgramsTest, AStoppedProgramStopsNoOther) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}, {"b", RELAY_CONTRACT_PATH}};
  options.ping_timeout_seconds = 1;
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  std::unique_ptr<DevNode> node = std::move(started).value();
  ASSERT_EQ(kill(node->ProgramPid("a"), SIGSTOP), 0);
  // Pings answered by b over more than its ping timeout after a stopped.
  uint64_t from = node->PingsAnswered("b");
  ASSERT_TRUE(WaitFor([&] { return node->PingsAnswered("b") >= from + 4; }))
      << "b is no longer pinged";
  EXPECT_EQ(node->Call("b", Request("incr", {{"key", "n"}})).status, 200);
  auto quit = std::async(std::launch::async, [&] { node.reset(); });
  EXPECT_EQ(quit.wait_for(20s), std::future_status::ready) << "quitting hangs";
  quit.get();
  // b never missed its pings; a, woken only to stop, may see its own
  // ping timeout first, which is the right thing for it to do.
  const std::string text = log.str();
  for (size_t at = text.find("[b] "); at != std::string::npos; at = text.find("[b] ", at + 1)) {
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_EQ(line.find("ping timeout"), std::string::npos) << text;
  }
}

// A program that dies is started again; the node's state is untouched, so
// the next call goes on from where the last one left it.
TEST(DevNodeProgramsTest, ACrashedProgramIsStartedAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer catches a SEGV and reports it as a finding of its own; an
  // abort it leaves to the kernel, so the program still dies of a signal.
  constexpr int kCrash = SIGABRT;
#else
  constexpr int kCrash = SIGSEGV;
#endif
  for (int sig : {kCrash, SIGKILL}) {
    DevNodeOptions options;
    options.contracts = {{"a", RELAY_CONTRACT_PATH}};
    std::ostringstream log;
    auto started = DevNode::Start(options, log);
    ASSERT_TRUE(started.ok()) << started.err().text();
    std::unique_ptr<DevNode> node = std::move(started).value();
    ASSERT_EQ(node->Call("a", Request("incr", {{"key", "n"}})).body, "1");
    pid_t pid = node->ProgramPid("a");
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(WaitUntilDead(pid));
    CallOutcome next = node->Call("a", Request("incr", {{"key", "n"}}));
    EXPECT_TRUE(next.err.ok()) << sig << ": " << next.err.text();
    EXPECT_EQ(next.body, "2") << sig;
    EXPECT_NE(node->ProgramPid("a"), pid) << sig;
    EXPECT_EQ(node->Health(), "") << sig;
    node.reset();
    EXPECT_NE(log.str().find("devnode: contract a was killed by signal " + std::to_string(sig)),
              std::string::npos)
        << log.str();
    EXPECT_NE(log.str().find("; restarted (1 of 5 this minute)\n"), std::string::npos) << log.str();
  }
}

TEST(DevNodeProgramsTest, RestartsAreBoundedPerMinute) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  std::unique_ptr<DevNode> node = std::move(started).value();
  for (int i = 1; i <= DevNode::kMaxRestartsPerMinute + 1; ++i) {
    pid_t pid = node->ProgramPid("a");
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitUntilDead(pid));
    CallOutcome out = node->Call("a", Request("incr", {{"key", "n"}}));
    if (i <= DevNode::kMaxRestartsPerMinute) {
      EXPECT_EQ(out.body, std::to_string(i)) << i << ": " << out.err.text();
    } else {
      EXPECT_EQ(out.err.text(),
                "contract a is not running: it was killed by signal 9 (Killed); it was not "
                "started again, as it was restarted 5 times in the last minute: find why it ends "
                "(its lines in the log), then restart devnode");
    }
  }
  EXPECT_EQ(node->Health(), "contract a was killed by signal 9 (Killed)\n");
  node.reset();
  EXPECT_NE(log.str().find("; restarted (5 of 5 this minute)\n"), std::string::npos) << log.str();
  EXPECT_NE(log.str().find("devnode: contract a was killed by signal 9 (Killed); not restarted: it "
                           "was restarted 5 times in the last minute; calls to it will fail\n"),
            std::string::npos)
      << log.str();
}

// The restart window slides: a restart counts against the limit for one
// minute after it was made (the node's clock is the test's, moved by hand).
TEST(DevNodeProgramsTest, ARestartCountsForOneMinute) {
  auto seconds = std::make_shared<std::atomic<int>>(0);
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  options.restart_clock = [seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds->load()));
  };
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  std::unique_ptr<DevNode> node = std::move(started).value();
  auto crash_and_call = [&] {
    pid_t pid = node->ProgramPid("a");
    EXPECT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitUntilDead(pid));
    return node->Call("a", Request("incr", {{"key", "n"}}));
  };
  struct Step {
    int at;        // seconds on the node's clock
    int restarts;  // crashes then
    bool last_ok;  // whether the call after the last one runs
  } steps[] = {
      {0, 4, true},    // four restarts at 0 s
      {59, 1, true},   // the fifth, at 59 s
      {61, 4, true},   // the four of 0 s are over a minute old: four more
      {61, 1, false},  // five in the last minute (59 s and four at 61 s): no more
  };
  int n = 0;
  for (const Step& step : steps) {
    seconds->store(step.at);
    for (int i = 1; i <= step.restarts; ++i) {
      CallOutcome out = crash_and_call();
      bool expect_ok = i < step.restarts || step.last_ok;
      SCOPED_TRACE("at " + std::to_string(step.at) + " s, restart " + std::to_string(i));
      if (expect_ok) {
        EXPECT_EQ(out.body, std::to_string(++n)) << out.err.text();
      } else {
        EXPECT_NE(out.err.text().find("it was restarted 5 times in the last minute"),
                  std::string::npos)
            << out.err.text();
      }
    }
  }
}

// The call right after a crash does not meet the program that is gone (its
// port refuses the connection before the process has been reaped): it
// waits for the restart and runs on the new program.
TEST(DevNodeProgramsTest, TheCallRightAfterACrashRunsOnTheRestartedProgram) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  std::unique_ptr<DevNode> node = std::move(started).value();
  for (int i = 1; i <= DevNode::kMaxRestartsPerMinute; ++i) {
    pid_t pid = node->ProgramPid("a");
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    CallOutcome out = node->Call("a", Request("incr", {{"key", "n"}}));
    EXPECT_TRUE(out.err.ok()) << i << ": " << out.err.text();
    EXPECT_EQ(out.body, std::to_string(i));
    EXPECT_NE(node->ProgramPid("a"), pid);
  }
}

// A program that dies during a call: the call changed nothing and says
// what became of the program; the next call runs on the program started
// again. One that dies after its output was committed: the call is done,
// reported as what was committed, so that a script does not run it twice.
TEST(DevNodeProgramsTest, AProgramThatDiesInACallIsReportedWithWhatItCommitted) {
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;

  CallOutcome died = node.Call("a", Request("crash", {}));
  EXPECT_EQ(died.err.text().rfind("contract a did not report an output: rpc error: code = "
                                  "Unavailable desc = ",
                                  0),
            0u)
      << died.err.text();
  EXPECT_NE(died.err.text().find("; its program was killed by signal 9 (Killed) during the call, "
                                 "which changed nothing"),
            std::string::npos)
      << died.err.text();
  EXPECT_EQ(died.txid, "");
  EXPECT_EQ(node.state().Get("a", "crashed").value(), std::nullopt);
  EXPECT_EQ(node.Call("a", Request("incr", {{"key", "n"}})).txid, "tx-000001");

  CallOutcome committed = node.Call("a", Request("crash", {{"output", "1"}}));
  EXPECT_TRUE(committed.err.ok()) << committed.err.text();
  EXPECT_EQ(committed.status, 200);
  EXPECT_EQ(committed.body, "reported");
  EXPECT_EQ(committed.txid, "tx-000002");
  EXPECT_EQ(committed.after_output.rfind("contract a reported its output, committed as "
                                         "tx-000002, then its program was killed by signal 9 "
                                         "(Killed) before it answered (rpc error: code = "
                                         "Unavailable desc = ",
                                         0),
            0u)
      << committed.after_output;
  EXPECT_TRUE(committed.after_output.ends_with("); the call is done: do not run it again"))
      << committed.after_output;
  EXPECT_EQ(node.state().Get("a", "crashed").value(), "yes");
  EXPECT_TRUE(node.Tx("tx-000002").value());

  // In JSON the call ran ("ok"), with what it committed and a warning.
  std::ostringstream out;
  Shell shell(node, out, /*json=*/true);
  EXPECT_TRUE(shell.Execute("call a crash output=1"));
  nlohmann::json line = nlohmann::json::parse(out.str());
  EXPECT_EQ(line["ok"], true) << line.dump();
  EXPECT_EQ(line["status"], 200);
  EXPECT_EQ(line["txid"], "tx-000003");
  EXPECT_TRUE(line["after_output"].get<std::string>().ends_with("do not run it again"))
      << line.dump();
  EXPECT_EQ(node.Call("a", Request("incr", {{"key", "n"}})).body, "2");
}

// A program that cannot be started again (its file removed, or no longer
// executable) stays down, and calls to it say why and what to do.
TEST(DevNodeProgramsTest, ARestartThatFailsSaysWhy) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  } cases[] = {
      {"removed", [](const fs::path& p) { fs::remove(p); }, "No such file or directory"},
      {"not executable",
       [](const fs::path& p) {
         fs::remove(p);
         std::ofstream(p) << "#!/bin/sh\n";
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path program = fs::temp_directory_path() /
                       ("devnode-relay-" + std::to_string(::getpid()) + "-" + c.name[0]);
    fs::copy_file(RELAY_CONTRACT_PATH, program, fs::copy_options::overwrite_existing);
    DevNodeOptions options;
    options.contracts = {{"a", program.string()}};
    std::ostringstream log;
    auto started = DevNode::Start(options, log);
    ASSERT_TRUE(started.ok()) << started.err().text();
    std::unique_ptr<DevNode> node = std::move(started).value();
    ASSERT_EQ(node->Call("a", Request("incr", {{"key", "n"}})).body, "1");
    c.spoil(program);
    pid_t pid = node->ProgramPid("a");
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    CallOutcome out = node->Call("a", Request("incr", {{"key", "n"}}));
    EXPECT_EQ(out.err.text(),
              "contract a is not running: it was killed by signal 9 (Killed); "
              "starting it again failed: cannot run " +
                  program.string() + ": " + c.error + "; fix the program, then restart devnode");
    EXPECT_EQ(node->Health(), "contract a was killed by signal 9 (Killed)\n");
    node.reset();
    EXPECT_NE(log.str().find("devnode: contract a was killed by signal 9 (Killed); restart "
                             "failed: cannot run " +
                             program.string() + ": " + c.error + "; calls to it will fail\n"),
              std::string::npos)
        << log.str();
    fs::remove(program);
  }
}

TEST(DevNodeStateFileTest, StateSurvivesARestart) {
  auto path = TempPath("restart");
  DevNodeOptions options = RelayOnStateFile(path);
  std::ostringstream log;
  // The second devnode's call reads what the first one's wrote.
  for (const char* want : {"1", "2"}) {
    auto started = DevNode::Start(options, log);
    ASSERT_TRUE(started.ok()) << started.err().text();
    CallOutcome out = (*started)->Call("a", Request("incr", {{"key", "n"}}));
    ASSERT_TRUE(out.err.ok()) << out.err.text();
    EXPECT_EQ(out.status, 200) << out.message;
    EXPECT_EQ(out.body, want);
    EXPECT_EQ(out.txid, std::string("tx-00000") + want);
  }
  EXPECT_EQ(OpenSqliteStore(path.string()).value()->Get("a", "n").value(), "2");
  RemoveStateFile(path);
}

// ---- The store: failures, the state file, snapshots.

// FaultyStore: an in-memory store whose reads or commits fail while armed,
// as a SQLite file does when it is busy or the disk fails.
class FaultyStore : public StateStore {
 public:
  enum class Op { kNone, kRead, kCommit };

  void Arm(Op op, bool busy) {
    sync::MutexLock lock(&mu_);
    op_ = op;
    busy_ = busy;
  }

  code::Result<std::optional<std::string>> Get(std::string_view contract,
                                               std::string_view key) override {
    if (code::Err e = MaybeFail(Op::kRead); e.failed()) return e;
    return inner_->Get(contract, key);
  }
  code::Result<std::vector<Item>> Range(std::string_view contract, std::string_view start,
                                        std::string_view limit, size_t cap) override {
    if (code::Err e = MaybeFail(Op::kRead); e.failed()) return e;
    return inner_->Range(contract, start, limit, cap);
  }
  code::Result<std::vector<std::string>> Contracts() override { return inner_->Contracts(); }
  code::Result<std::optional<std::string>> Record(std::string_view kind,
                                                  std::string_view key) override {
    if (code::Err e = MaybeFail(Op::kRead); e.failed()) return e;
    return inner_->Record(kind, key);
  }
  code::Result<std::vector<Item>> Records(std::string_view kind) override {
    return inner_->Records(kind);
  }
  code::Err Commit(const Batch& batch) override {
    if (code::Err e = MaybeFail(Op::kCommit); e.failed()) return e;
    return inner_->Commit(batch);
  }
  code::Result<int64_t> Snapshot() override { return inner_->Snapshot(); }
  code::Result<bool> Revert(int64_t id) override { return inner_->Revert(id); }

 private:
  code::Err MaybeFail(Op op) {
    sync::MutexLock lock(&mu_);
    if (op != op_) return code::Err();
    return StoreFailure(busy_ ? "state file: database is locked" : "state file: disk I/O error",
                        busy_);
  }

  std::unique_ptr<StateStore> inner_ = NewMemoryStore();
  sync::Mutex mu_;
  Op op_ TARVIK_GUARDED_BY(mu_) = Op::kNone;
  bool busy_ TARVIK_GUARDED_BY(mu_) = false;
};

TEST(DevNodeStoreFailureTest, AFailingStoreFailsTheCallAndChangesNothing) {
  FaultyStore* store = nullptr;
  DevNodeOptions options;
  options.contracts = {{"points", POINTS_CONTRACT_PATH}, {"a", RELAY_CONTRACT_PATH}};
  options.funds["a"] = code::BigInt(100);
  options.open_store = [&store] {
    auto made = std::make_unique<FaultyStore>();
    store = made.get();
    return made;
  };
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  ASSERT_EQ(node.Call("points", Request("initialize", {{"initSupply", "1000"}})).status, 200);

  auto points_of = [&](const std::string& who) {
    return node.Call("points", Request("query", {{"action", "balanceOf"}, {"address", who}})).body;
  };
  struct Case {
    const char* name;
    FaultyStore::Op op;
    bool busy;
    std::string message;  // part of the failed transfer's message
  } cases[] = {
      {"commit fails", FaultyStore::Op::kCommit, false,
       "the node could not save the call: state file: disk I/O error"},
      {"commit busy", FaultyStore::Op::kCommit, true,
       "the node could not save the call: state file: database is locked"},
      {"read fails", FaultyStore::Op::kRead, false,
       "code = Internal desc = state file: disk I/O error"},
      {"read busy", FaultyStore::Op::kRead, true,
       "code = Unavailable desc = state file: database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = node.Call("a", Request("incr", {{"key", "calls"}})).txid;
    ASSERT_FALSE(before.empty());

    store->Arm(c.op, c.busy);
    CallOutcome transfer = node.Call(
        "points", Request("invoke", {{"action", "transfer"}, {"to", "bob"}, {"amount", "7"}}));
    // The pay call reads no state; only a failing commit stops it.
    CallOutcome pay;
    if (c.op == FaultyStore::Op::kCommit) {
      pay = node.Call("a", Request("pay", {{"to", "bob"}, {"amount", "30"}}));
    }
    store->Arm(FaultyStore::Op::kNone, false);

    EXPECT_EQ(transfer.status, 500);
    EXPECT_NE(transfer.message.find(c.message), std::string::npos) << transfer.message;
    if (c.op == FaultyStore::Op::kCommit) {
      EXPECT_EQ(pay.status, 500) << pay.message;
      EXPECT_EQ(transfer.txid, "") << "a call that was not saved is not in the ledger";
    }
    EXPECT_EQ(points_of("alice"), "1000");
    EXPECT_EQ(points_of("bob"), "0");
    EXPECT_EQ(node.Balance("a").String(), "100");
    EXPECT_EQ(node.Balance("bob").String(), "0");
    EXPECT_FALSE(node.Tx(before).value()->blockid().empty());
  }
  // The node goes on as before once the store works again.
  CallOutcome ok = node.Call(
      "points", Request("invoke", {{"action", "transfer"}, {"to", "bob"}, {"amount", "7"}}));
  EXPECT_EQ(ok.status, 200) << ok.message;
  EXPECT_EQ(points_of("bob"), "7");
  EXPECT_EQ(node.Call("a", Request("pay", {{"to", "bob"}, {"amount", "30"}})).status, 200);
  EXPECT_EQ(node.Balance("bob").String(), "30");

  // A shell command that meets a failing store fails, and devnode goes on.
  std::ostringstream out;
  Shell shell(node, out);
  store->Arm(FaultyStore::Op::kRead, false);
  EXPECT_FALSE(shell.Execute("get points x", "t:1"));
  EXPECT_FALSE(shell.Execute("tx tx-000001", "t:2"));
  store->Arm(FaultyStore::Op::kCommit, true);
  EXPECT_FALSE(shell.Execute("put points x 1", "t:3"));
  store->Arm(FaultyStore::Op::kNone, false);
  EXPECT_NE(out.str().find("error at t:1: state file: disk I/O error"), std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("error at t:3: state file: database is locked"), std::string::npos)
      << out.str();
}

TEST(DevNodeStateFileTest, ASecondDevnodeOnTheFileIsRefused) {
  auto path = TempPath("locked");
  DevNodeOptions options = RelayOnStateFile(path);
  std::ostringstream log;
  auto first = DevNode::Start(options, log);
  ASSERT_TRUE(first.ok()) << first.err().text();
  auto second = DevNode::Start(options, log);
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.err().text(), "state file " + path.string() +
                                     " is in use by another devnode (pid " +
                                     std::to_string(::getpid()) + ")");
  first->reset();
  auto third = DevNode::Start(options, log);
  EXPECT_TRUE(third.ok()) << "the file is free again once the first is gone: "
                          << third.err().text();
  third->reset();
  RemoveStateFile(path);
}

TEST(DevNodeStateFileTest, LedgerAndBalancesGoOnAfterARestart) {
  auto path = TempPath("ledger");
  DevNodeOptions options = RelayOnStateFile(path);
  options.funds["a"] = code::BigInt(100);
  std::ostringstream log;
  std::string last;
  {
    auto run = DevNode::Start(options, log);
    ASSERT_TRUE(run.ok()) << run.err().text();
    EXPECT_EQ((*run)->Call("a", Request("pay", {{"to", "bob"}, {"amount", "30"}})).txid,
              "tx-000001");
    last = (*run)->Call("a", Request("incr", {{"key", "n"}})).txid;
    EXPECT_EQ(last, "tx-000002");
  }
  auto run = DevNode::Start(options, log);
  ASSERT_TRUE(run.ok()) << run.err().text();
  // The file's balances win over --fund for accounts it knows.
  EXPECT_EQ((*run)->Balance("a").String(), "70");
  EXPECT_EQ((*run)->Balance("bob").String(), "30");
  CallOutcome next = (*run)->Call("a", Request("whoami", {{"txid", last}}));
  EXPECT_EQ(next.status, 200) << next.message;
  EXPECT_EQ(next.txid, "tx-000003");
  auto block = (*run)->BlockById((*run)->Tx(last).value()->blockid()).value();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->next_hash(), "block-000003");
  EXPECT_EQ((*run)->BlockById("block-000003").value()->pre_hash(), "block-000002");
  run->reset();
  RemoveStateFile(path);
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// SqliteFile: makes a SQLite file at `path` by running `sql` on it.
void SqliteFile(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
  sqlite3_free(error);
  sqlite3_close(db);
}

// A file that is not devnode's is refused before anything is written to it:
// not switched to WAL, no table added.
TEST(DevNodeStateFileTest, AFileThatIsNotAStateFileIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string error;
  } cases[] = {
      {"text", [](const auto& path) { std::ofstream(path) << "name,score\nalice,3\n"; },
       "it is not a SQLite database"},
      {"a few bytes", [](const auto& path) { std::ofstream(path) << "SQLite"; },
       "it is not a SQLite database"},
      {"another program's database",
       [](const auto& path) {
         SqliteFile(path, "CREATE TABLE people (name TEXT); INSERT INTO people VALUES ('ann')");
       },
       "it is a SQLite database of another program (it holds table people)"},
      {"a table named as devnode's",
       [](const auto& path) {
         SqliteFile(path,
                    "CREATE TABLE state (contract TEXT, key BLOB); CREATE INDEX by_key ON "
                    "state (key)");
       },
       "it is a SQLite database of another program (it holds index by_key)"},
      {"devnode's table name, other columns",
       [](const auto& path) { SqliteFile(path, "CREATE TABLE state (contract TEXT, key BLOB)"); },
       "it is a SQLite database of another program: its table state has the columns (contract, "
       "key), not (contract, key, value)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = TempPath("foreign");
    c.make(path);
    const std::string before = ReadBytes(path);
    DevNodeOptions options = RelayOnStateFile(path);
    std::ostringstream log;
    auto started = DevNode::Start(options, log);
    EXPECT_FALSE(started.ok());
    EXPECT_EQ(started.err().text(),
              "cannot use " + path.string() + " as a state file: " + c.error +
                  "; devnode left it as it was. Give --state a new path (devnode "
                  "makes the file) or the state file of an earlier devnode");
    // Compared whole, not printed: a SQLite file is mostly zeros.
    EXPECT_TRUE(ReadBytes(path) == before) << "the file was changed";
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
    RemoveStateFile(path);
  }
  // An empty file is a new state file.
  auto path = TempPath("empty");
  std::ofstream(path).close();
  DevNodeOptions options = RelayOnStateFile(path);
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  EXPECT_EQ((*started)->Call("a", Request("incr", {{"key", "n"}})).body, "1");
  started->reset();
  RemoveStateFile(path);
}

// SecondConnection: another program using a state file while devnode
// holds it, as a sqlite3 shell would.
class SecondConnection {
 public:
  explicit SecondConnection(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~SecondConnection() { sqlite3_close(db_); }
  // Exec: runs `sql`; what went wrong, or "".
  std::string Exec(const std::string& sql) {
    char* error = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    std::string out = rc == SQLITE_OK ? "" : (error ? error : "failed");
    sqlite3_free(error);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// A load is all or nothing: a bad line after good ones, or a commit the
// file refuses halfway (here a trigger that refuses contract b's rows,
// which a load contract by contract would meet after a's were saved).
TEST(DevNodeStateFileTest, ALoadThatFailsChangesNothing) {
  auto path = TempPath("load");
  auto dump = std::filesystem::path(path.string() + ".dump");
  DevNodeOptions options = RelayOnStateFile(path);
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  ASSERT_TRUE(node.state().Apply("a", {{"kept", "1"}, {"gone", "2"}}).ok());
  auto all_state = [&] {
    std::ostringstream out;
    Shell shell(node, out);
    EXPECT_TRUE(shell.Execute("dump"));
    return out.str();
  };
  const std::string before = all_state();
  struct Case {
    const char* name;
    std::string lines;
    std::string trigger;  // made on the file for this case
    std::string error;    // where, and what
  } cases[] = {
      {"a bad line after good ones", "put a kept changed\ndelete a gone\nput b new 1\ncall a get\n",
       "", dump.string() + ":4: a dump holds only put and delete lines; nothing loaded"},
      {"the file refuses the second contract's rows",
       "put a kept changed\ndelete a gone\nput b new 1\n",
       "CREATE TRIGGER refuse_b BEFORE INSERT ON state WHEN NEW.contract = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'b is refused here'); END",
       "t:1: state file: b is refused here; nothing loaded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dump) << c.lines;
    SecondConnection other(path);
    if (!c.trigger.empty()) {
      ASSERT_EQ(other.Exec(c.trigger), "");
    }
    std::ostringstream out;
    Shell shell(node, out);
    EXPECT_FALSE(shell.Execute("load " + Quote(dump.string()), "t:1"));
    EXPECT_NE(out.str().find("error at " + c.error), std::string::npos) << out.str();
    EXPECT_EQ(all_state(), before);
    if (!c.trigger.empty()) {
      ASSERT_EQ(other.Exec("DROP TRIGGER refuse_b"), "");
    }
  }
  // The same lines load whole once nothing refuses them.
  std::ostringstream out;
  Shell shell(node, out);
  EXPECT_TRUE(shell.Execute("load " + Quote(dump.string()))) << out.str();
  EXPECT_EQ(all_state(), "put a kept changed\nput b new 1\n");
  started->reset();
  std::filesystem::remove(dump);
  RemoveStateFile(path);
}

// Another program holding the file's write lock makes a commit fail as
// busy (Unavailable to the program, which may try again), and the call
// changes nothing: no state, no balance, no transaction.
TEST(DevNodeStateFileTest, ABusyStateFileFailsTheCallAsBusyAndChangesNothing) {
  auto path = TempPath("busy");
  DevNodeOptions options = RelayOnStateFile(path);
  options.funds["a"] = code::BigInt(100);
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  ASSERT_EQ(node.Call("a", Request("put", {{"key", "k"}, {"value", "1"}})).txid, "tx-000001");

  SecondConnection other(path);
  ASSERT_EQ(other.Exec("BEGIN IMMEDIATE"), "");
  CallOutcome put = node.Call("a", Request("put", {{"key", "k"}, {"value", "2"}}));
  CallOutcome pay = node.Call("a", Request("pay", {{"to", "bob"}, {"amount", "30"}}));
  ASSERT_EQ(other.Exec("COMMIT"), "");

  for (const CallOutcome* out : {&put, &pay}) {
    EXPECT_EQ(out->status, 500);
    EXPECT_EQ(out->message,
              "the node could not save the call: state file: database is locked (another "
              "program is writing to the state file, a sqlite3 shell say: end its "
              "transaction or close it, then call again)");
    EXPECT_EQ(out->txid, "");
    ASSERT_TRUE(out->trace);
    ASSERT_FALSE(out->trace->steps.empty());
    const TraceStep& set_output = out->trace->steps.back();
    EXPECT_EQ(set_output.method, "SetOutput");
    EXPECT_EQ(set_output.result.rfind("Unavailable: ", 0), 0u) << set_output.result;
  }
  EXPECT_EQ(node.state().Get("a", "k").value(), "1");
  EXPECT_EQ(node.Balance("a").String(), "100");
  EXPECT_EQ(node.Balance("bob").String(), "0");
  EXPECT_FALSE(node.Tx("tx-000002").value());
  // Once the other program is done, the same call goes through.
  EXPECT_EQ(node.Call("a", Request("put", {{"key", "k"}, {"value", "2"}})).txid, "tx-000002");
  EXPECT_EQ(node.state().Get("a", "k").value(), "2");
  started->reset();
  RemoveStateFile(path);
}

TEST(DevNodeStateFileTest, AKilledDevnodeLosesNoCommittedCall) {
  auto path = TempPath("killed");
  auto script = std::filesystem::path(path.string() + ".devnode");
  std::ofstream(script) << "call a incr key=n\ncall a incr key=n\ncall a incr key=n\n"
                           "call a sleep ms=3000\n";
  // The fourth call is still running when devnode is killed. It is short:
  // the orphaned program waits for it before it stops on its ping timeout,
  // and until then it holds the transcript pipe open.
  // The transcript goes to standard error, where the child's lines are read.
  auto child = ChildProcess::Start(
      "/bin/sh", {},
      {"-c",
       std::string("exec \"$0\" --contract a=") + RELAY_CONTRACT_PATH +
           " --state \"$1\" --script \"$2\" --call-timeout 0 --ping-timeout 1 1>&2",
       DEVNODE_PATH, path.string(), script.string()});
  ASSERT_TRUE(child.ok()) << child.err().text();
  ASSERT_TRUE((*child)->WaitForLine("tx-000003  status 200", std::chrono::seconds(30)))
      << (*child)->StderrText();
  (*child)->Signal(SIGKILL);
  ASSERT_TRUE((*child)->Wait(std::chrono::seconds(10)));

  DevNodeOptions options = RelayOnStateFile(path);
  std::ostringstream log;
  auto run = DevNode::Start(options, log);
  ASSERT_TRUE(run.ok()) << run.err().text();
  EXPECT_EQ((*run)->state().Get("a", "n").value(), "3");
  EXPECT_TRUE((*run)->Tx("tx-000003").value());
  EXPECT_EQ((*run)->Call("a", Request("incr", {{"key", "n"}})).txid, "tx-000004");
  run->reset();
  RemoveStateFile(path);
  std::filesystem::remove(script);
}

// Snapshots live in the state file: a devnode started again on it reverts
// to one taken by the devnode before it, balances and ledger too.
TEST(DevNodeStateFileTest, RevertAfterReopeningTheStateFile) {
  auto path = TempPath("reopen");
  DevNodeOptions options = RelayOnStateFile(path);
  options.funds["a"] = code::BigInt(100);
  std::ostringstream log;
  int64_t id = 0;
  {
    auto first = DevNode::Start(options, log);
    ASSERT_TRUE(first.ok()) << first.err().text();
    ASSERT_EQ((*first)->Call("a", Request("put", {{"key", "k"}, {"value", "1"}})).status, 200);
    id = (*first)->Snapshot().value();
    ASSERT_EQ((*first)->Call("a", Request("put", {{"key", "k"}, {"value", "2"}})).status, 200);
    ASSERT_EQ((*first)->Call("a", Request("pay", {{"to", "bob"}, {"amount", "30"}})).txid,
              "tx-000003");
  }
  auto second = DevNode::Start(options, log);
  ASSERT_TRUE(second.ok()) << second.err().text();
  DevNode& node = **second;
  ASSERT_EQ(node.state().Get("a", "k").value(), "2");
  ASSERT_TRUE(node.Revert(id).value());
  EXPECT_EQ(node.state().Get("a", "k").value(), "1");
  EXPECT_EQ(node.Balance("a").String(), "100");
  EXPECT_EQ(node.Balance("bob").String(), "0");
  EXPECT_FALSE(node.Tx("tx-000002").value());
  EXPECT_EQ(node.BlockById("block-000001").value()->next_hash(), "");
  // The block's height goes back; transaction numbers never do, also after
  // a restart: tx-000002 and tx-000003 named calls that the revert undid.
  EXPECT_EQ(node.Call("a", Request("incr", {{"key", "n"}})).txid, "tx-000004");
  EXPECT_EQ(node.Tx("tx-000004").value()->blockid(), "block-000002");
  second->reset();
  RemoveStateFile(path);
}

class DevNodeSnapshotTest : public ::testing::TestWithParam<bool> {};

TEST_P(DevNodeSnapshotTest, RevertBringsStateBalancesAndLedgerBack) {
  std::filesystem::path path;
  DevNodeOptions options;
  options.contracts = {{"a", RELAY_CONTRACT_PATH}};
  options.funds["a"] = code::BigInt(100);
  if (GetParam()) {
    path = TempPath("snapshot");
    options.state_path = path.string();
  }
  std::ostringstream log;
  auto started = DevNode::Start(options, log);
  ASSERT_TRUE(started.ok()) << started.err().text();
  DevNode& node = **started;
  std::ostringstream out;
  Shell shell(node, out);
  auto run = [&](const std::string& line) {
    EXPECT_TRUE(shell.Execute(line)) << line << "\n" << out.str();
  };
  run("call a put key=k value=1");
  run("snapshot");
  run("call a put key=k value=2");
  run("call a pay to=bob amount=30");
  run("snapshot");
  run("call a put key=gone value=x");
  EXPECT_EQ(node.Balance("a").String(), "70");

  run("revert 1");
  EXPECT_EQ(node.state().Get("a", "k").value(), "1");
  EXPECT_EQ(node.state().Get("a", "gone").value(), std::nullopt);
  EXPECT_EQ(node.Balance("a").String(), "100");
  EXPECT_EQ(node.Balance("bob").String(), "0");
  EXPECT_FALSE(node.Tx("tx-000002").value());
  EXPECT_EQ(node.BlockById("block-000001").value()->next_hash(), "");
  // A new number for the next call, at the reverted height: tx-000002 to
  // tx-000004 keep naming the calls that were undone.
  EXPECT_EQ(node.Call("a", Request("incr", {{"key", "n"}})).txid, "tx-000005");
  EXPECT_EQ(node.BlockById("block-000001").value()->next_hash(), "block-000002");
  EXPECT_EQ(node.Tx("tx-000005").value()->blockid(), "block-000002");
  run("trace tx-000002");  // the undone call's trace is still there by its id

  EXPECT_FALSE(shell.Execute("revert 2")) << "later snapshots are dropped";
  EXPECT_FALSE(shell.Execute("revert x"));
  run("revert 1");  // the snapshot reverted to stays
  EXPECT_EQ(node.state().Get("a", "n").value(), std::nullopt);
  run("snapshot");
  const std::string text = out.str();
  for (const char* want :
       {"  snapshot 1\n", "  snapshot 2\n", "  reverted to snapshot 1\n", "error: no snapshot 2",
        "error: revert wants a snapshot id, got x", "  snapshot 3\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
  }
  started->reset();
  if (!path.empty()) RemoveStateFile(path);
}

INSTANTIATE_TEST_SUITE_P(Stores, DevNodeSnapshotTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Sqlite" : "Memory"; });
}  // namespace
}  // namespace tarvik::devnode
