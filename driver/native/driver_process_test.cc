// The native driver end to end: the test contract program runs as a child
// process against the node core.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <regex>

#include "devnode/core/child_process.h"
#include "devnode/core/local_program.h"
#include "devnode/core/native_code_client.h"
#include "devnode/core/proc_watch.h"
#include "devnode/node/invoker.h"
#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"
#include "driver/native/process_test_support.h"
#include "pbrpc/unary_call.h"
#include "pbrpc/wire.h"

namespace tarvik::driver::native {
namespace {

namespace sdk = contract::sdk;
using devnode::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using ::tarvik::devnode::PollUntil;

constexpr auto kWait = 20s;  // generous: only reached when something is wrong

// Log lines: "YYYY/MM/DD HH:MM:SS <text>"; answers the texts.
std::vector<std::string> LogTexts(const std::vector<std::string>& lines) {
  static const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
  std::vector<std::string> texts;
  for (const auto& line : lines) {
    std::smatch m;
    texts.push_back(std::regex_match(line, m, kLine) ? m[1].str() : "NOT A LOG LINE: " + line);
  }
  return texts;
}

// HeldPort: a port of 127.0.0.1 that this test keeps bound, without
// listening, for as long as the object lives: nobody else can listen on it
// meanwhile (it is bound without address reuse), and a connection to it is
// refused.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::string text() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// Serving: a program started against the node, serving on `port`.
struct Serving {
  std::unique_ptr<ChildProcess> child;
  int port = 0;
  std::unique_ptr<devnode::NativeCodeClient> client;
};

class DriverProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.SetRecording(true);  // the tests read the requests the node received
    ASSERT_TRUE(server_.Start().ok());
  }

  std::unique_ptr<ChildProcess> Spawn(std::map<std::string, std::string> env) {
    auto started = ChildProcess::Start(SPINE_CONTRACT_PATH, env);
    EXPECT_TRUE(started.ok()) << started.err().text();
    return std::move(started).value();
  }

  // Launch: starts the program against `node_address` on a port of the
  // system's choice, and waits until it serves with its signal handlers in
  // place. The port is read from the program's listening socket once the
  // handlers are there (start-up has listened by then, and the trial
  // listener it opened to learn why a port fails is closed), so no other
  // process can have taken it in between.
  Serving Launch(const std::string& ping_timeout, const std::string& node_address) {
    Serving out;
    out.child = Spawn({{"TARVIK_CHAIN_ADDR", node_address},
                       {"TARVIK_CODE_PORT", "0"},
                       {"TARVIK_PING_TIMEOUT", ping_timeout}});
    EXPECT_TRUE(out.child->WaitForSignalsCaught({SIGINT, SIGTERM, SIGPIPE}, kWait))
        << out.child->StderrText();
    std::vector<int> ports = devnode::ListeningPorts(out.child->pid());
    EXPECT_EQ(ports.size(), 1u);
    out.port = ports.empty() ? 0 : ports[0];
    out.client = std::make_unique<devnode::NativeCodeClient>(out.port);
    EXPECT_TRUE(out.client->WaitUntilServing(kWait));
    return out;
  }

  // StartServing: Launch against the fixture's node; the program's port and
  // client become the fixture's.
  std::unique_ptr<ChildProcess> StartServing(const std::string& ping_timeout = "60") {
    Serving s = Launch(ping_timeout, server_.address());
    port_ = s.port;
    client_ = std::move(s.client);
    return std::move(s.child);
  }

  // Records the program's peak memory and checks that it stayed below
  // `request_bytes` (where memory figures hold), then that the program still
  // serves and that no call ran.
  void ExpectServingWithoutHolding(ChildProcess& child, size_t request_bytes, const char* why);

  int64_t Register(const std::string& method,
                   std::vector<std::pair<std::string, std::string>> args = {}) {
    int64_t id = node_.NewCtxid();
    node_.RegisterCall(id, devnode::MakeCallArgs({method, std::move(args), "alice", {}, ""}));
    return id;
  }

  // Calls `method` and answers its reported output.
  sdk::Response CallMethod(const std::string& method,
                           std::vector<std::pair<std::string, std::string>> args = {}) {
    int64_t id = Register(method, std::move(args));
    code::Err e = client_->Call(id);
    EXPECT_TRUE(e.ok()) << e.text();
    return node_.Output(id).value_or(sdk::Response());
  }

  devnode::NodeService node_;
  devnode::NodeServer server_{node_};
  int port_ = 0;
  std::unique_ptr<devnode::NativeCodeClient> client_;
};

TEST_F(DriverProcessTest, StartupFailuresPanicWithStatusTwo) {
  int in_use = server_.port();
  std::string ok_addr = server_.address();
  // A valid port for the cases that fail before listening; held, so that a
  // program that listened first would fail on it rather than succeed.
  HeldPort held;
  std::string port = held.text();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string message;  // the text after "panic: " (a prefix when it ends in "*")
  } cases[] = {
      {"nothing set", {}, "empty TARVIK_CHAIN_ADDR env"},
      {"address tested first", {{"TARVIK_CODE_PORT", ""}}, "empty TARVIK_CHAIN_ADDR env"},
      {"empty address",
       {{"TARVIK_CHAIN_ADDR", ""}, {"TARVIK_CODE_PORT", port}},
       "empty TARVIK_CHAIN_ADDR env"},
      {"no port", {{"TARVIK_CHAIN_ADDR", ok_addr}}, "empty TARVIK_CODE_PORT env"},
      {"empty port",
       {{"TARVIK_CHAIN_ADDR", ok_addr}, {"TARVIK_CODE_PORT", ""}},
       "empty TARVIK_CODE_PORT env"},
      {"no scheme",
       {{"TARVIK_CHAIN_ADDR", "127.0.0.1:7000"}, {"TARVIK_CODE_PORT", port}},
       "parse \"127.0.0.1:7000\": first path segment in URL cannot contain colon"},
      {"leading colon",
       {{"TARVIK_CHAIN_ADDR", ":7000"}, {"TARVIK_CODE_PORT", port}},
       "parse \":7000\": missing protocol scheme"},
      {"quoted",
       {{"TARVIK_CHAIN_ADDR", "a\"b:1"}, {"TARVIK_CODE_PORT", port}},
       "parse \"a\\\"b:1\": first path segment in URL cannot contain colon"},
      {"udp",
       {{"TARVIK_CHAIN_ADDR", "udp://127.0.0.1:7000"}, {"TARVIK_CODE_PORT", port}},
       "unsupported protocol udp"},
      {"whole address checked before the scheme",
       {{"TARVIK_CHAIN_ADDR", "tcp+x://u%zz@h:1"}, {"TARVIK_CODE_PORT", port}},
       "parse \"tcp+x://u%zz@h:1\": invalid URL escape \"%zz\""},
      {"fragment failure quotes the whole address",
       {{"TARVIK_CHAIN_ADDR", "tcp://127.0.0.1:7000/a:b#%zz"}, {"TARVIK_CODE_PORT", port}},
       "parse \"tcp://127.0.0.1:7000/a:b#%zz\": invalid URL escape \"%zz\""},
      {"localhost scheme",
       {{"TARVIK_CHAIN_ADDR", "localhost:7000"}, {"TARVIK_CODE_PORT", port}},
       "unsupported protocol localhost"},
      {"port in use",
       {{"TARVIK_CHAIN_ADDR", ok_addr}, {"TARVIK_CODE_PORT", std::to_string(in_use)}},
       "listen on 127.0.0.1:" + std::to_string(in_use) + ": Address already in use"},
      {"not a port",
       {{"TARVIK_CHAIN_ADDR", ok_addr}, {"TARVIK_CODE_PORT", "seven"}},
       "listen on 127.0.0.1:seven: bad port: *"},
      {"call threads not a count",
       {{"TARVIK_CHAIN_ADDR", ok_addr}, {"TARVIK_CODE_PORT", port}, {"TARVIK_CALL_THREADS", "0"}},
       "TARVIK_CALL_THREADS: want a whole number from 1 to 1024 (how many calls may run at "
       "once), got \"0\""},
  };
  for (const auto& c : cases) {
    auto child = Spawn(c.env);
    std::optional<devnode::ExitStatus> st = child->Wait(kWait);
    ASSERT_TRUE(st.has_value()) << c.name;
    EXPECT_TRUE(st->exited) << c.name;
    EXPECT_EQ(st->code, 2) << c.name;
    ASSERT_TRUE(child->WaitForStderrClosed(kWait));
    std::vector<std::string> lines = child->Lines();
    ASSERT_GE(lines.size(), 3u) << c.name;
    if (c.message.back() == '*') {
      EXPECT_THAT(lines[0], StartsWith("panic: " + c.message.substr(0, c.message.size() - 1)))
          << c.name;
    } else {
      EXPECT_EQ(lines[0], "panic: " + c.message) << c.name;
    }
    // Then a trace of the running thread.
    EXPECT_THAT(lines[2], StartsWith("thread ")) << c.name;
    EXPECT_THAT(child->StderrText(), HasSubstr("tarvik::driver::native::Panic")) << c.name;
  }
}

TEST_F(DriverProcessTest, SignalsStopGracefully) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {
      {SIGINT, "receive signal interrupt"},
      {SIGTERM, "receive signal terminated"},
      {SIGPIPE, "receive signal broken pipe"},
  };
  for (const auto& c : cases) {
    auto child = StartServing();
    child->Signal(c.sig);
    std::optional<devnode::ExitStatus> st = child->Wait(kWait);
    ASSERT_TRUE(st.has_value()) << c.line;
    EXPECT_TRUE(st->exited) << c.line;
    EXPECT_EQ(st->code, 0) << c.line;
    ASSERT_TRUE(child->WaitForStderrClosed(kWait));
    EXPECT_THAT(LogTexts(child->Lines()), ElementsAre(c.line, "native code ended"));
  }
}

TEST_F(DriverProcessTest, PingTimeoutEndsTheProgram) {
  // "1": no Ping after the one right after start-up; "0" and "-5": the first
  // tick ends it even right after a Ping. The three run side by side; each
  // must end by itself, however long the ticks take to come.
  const char* timeouts[] = {"1", "0", "-5"};
  std::vector<Serving> programs;
  for (const char* timeout : timeouts) {
    programs.push_back(Launch(timeout, server_.address()));
    EXPECT_TRUE(programs.back().client->Ping().ok()) << timeout;
  }
  for (size_t i = 0; i < programs.size(); ++i) {
    const char* timeout = timeouts[i];
    ChildProcess& child = *programs[i].child;
    std::optional<devnode::ExitStatus> st = child.Wait(kWait);
    ASSERT_TRUE(st.has_value()) << timeout;
    EXPECT_EQ(st->code, 0) << timeout;
    ASSERT_TRUE(child.WaitForStderrClosed(kWait));
    EXPECT_THAT(LogTexts(child.Lines()), ElementsAre("ping timeout", "native code ended"))
        << timeout;
  }
}

// ServeLoopSleeps: how many times the program's serve loop has gone to
// sleep. It runs on the main thread (whose id is the process's), which after
// start-up sleeps only in the loop's timed wait on the signal queue: once on
// entering the loop and once after each tick of the watchdog.
long ServeLoopSleeps(const ChildProcess& child) {
  return devnode::VoluntarySwitches(child.pid(), child.pid());
}

TEST_F(DriverProcessTest, PingsKeepTheProgramRunning) {
  auto child = StartServing("2");
  pid_t pid = child->pid();
  // Once the loop waits for the first time, each new sleep is a tick that
  // has passed.
  ASSERT_TRUE(PollUntil([&] { return devnode::Asleep(pid, pid); }, kWait));
  long sleeps = ServeLoopSleeps(*child);
  // A Ping now and after each tick: the last Ping is never much more than a
  // watchdog period old when a tick looks. Without them the third tick from
  // here would end the program, more than 2 s after the last Ping it had.
  for (int tick = 1; tick <= 3; ++tick) {
    ASSERT_TRUE(client_->Ping().ok()) << tick;
    ASSERT_TRUE(PollUntil(
        [&] { return ServeLoopSleeps(*child) > sleeps || child->Wait(0ms).has_value(); }, kWait));
    ASSERT_FALSE(child->Wait(0ms).has_value())
        << "ended before tick " << tick << ": " << child->StderrText();
    sleeps = ServeLoopSleeps(*child);
  }
  EXPECT_TRUE(child->Lines().empty());
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->Wait(kWait).has_value());
}

TEST_F(DriverProcessTest, CallsThroughTheRunner) {
  auto child = StartServing();
  sdk::Response echo = CallMethod("echo", {{"k", "1"}, {"k", "2"}, {"z", ""}});
  EXPECT_EQ(echo.status(), 200);
  EXPECT_EQ(echo.body(), "alice|alice|k=2,z=,|");

  sdk::Response shape = CallMethod("shape");
  EXPECT_EQ(shape.status(), 500);
  EXPECT_EQ(shape.message(), "bad method type shape");

  EXPECT_EQ(CallMethod("nothing").message(), "bad method nothing");
  EXPECT_EQ(CallMethod("status", {{"status", "4294967496"}}).status(), 200);
  EXPECT_EQ(CallMethod("status", {{"status", "-1"}}).status(), -1);

  sdk::Response thrown = CallMethod("throw", {{"why", "on purpose"}});
  EXPECT_EQ(thrown.status(), 500);
  EXPECT_THAT(thrown.message(),
              StartsWith("std::runtime_error: spine test failure: on purpose\nthread "));
  EXPECT_THAT(thrown.message().substr(0, thrown.message().find("#4 ")),
              HasSubstr("FailDeepInside"));
  EXPECT_EQ(CallMethod("initialize").body(), "initialized");  // still serving

  // A request without ctxid runs with context id 0.
  node_.RegisterCall(0, devnode::MakeCallArgs({"echo", {}, "zero", {}, ""}));
  ASSERT_TRUE(client_->Call(0).ok());
  EXPECT_EQ(node_.Output(0).value_or(sdk::Response()).body(), "zero|zero||");

  // State goes through the node's transaction rule.
  EXPECT_EQ(CallMethod("put", {{"key", "a"}, {"value", "1"}}).status(), 200);
  EXPECT_EQ(CallMethod("get", {{"key", "a"}}).body(), "1");
  EXPECT_EQ(node_.state().Get("", "a").value(), "1");

  child->Signal(SIGTERM);
  ASSERT_TRUE(child->Wait(kWait).has_value());
  ASSERT_TRUE(child->WaitForStderrClosed(kWait));
  // Only the program's own lines: no framework diagnostics.
  EXPECT_THAT(LogTexts(child->Lines()),
              ElementsAre("receive signal terminated", "native code ended"));
}

TEST_F(DriverProcessTest, MalformedRequestIsRefusedUnrun) {
  auto child = StartServing();
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"truncated varint", "\x08"},
      {"varint over ten bytes", "\x08" + std::string(10, '\xff') + "\x01"},
      {"field number zero", std::string("\x00\x01", 2)},
      {"length past the end",
       "\x12\x05"
       "ab"},
      {"wire type seven", "\x0f"},
      {"unterminated group", "\x0b"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"Call", "Ping"}) {
      code::Err e = client_->Send(method, c.bytes);
      EXPECT_EQ(e.rpc_code(), code::RpcCode::kInternal) << c.name << " " << method;
      EXPECT_EQ(e.text(),
                "rpc error: code = Internal desc = grpc: error unmarshalling request: "
                "proto: cannot parse invalid wire-format data")
          << c.name << " " << method;
    }
  }
  EXPECT_TRUE(node_.Requests().empty());

  // Unknown fields are skipped; the empty request is a Call of context id 0.
  node_.RegisterCall(0, devnode::MakeCallArgs({"echo", {}, "zero", {}, ""}));
  EXPECT_TRUE(client_->Send("Call", "").ok());
  EXPECT_TRUE(node_.Output(0).has_value());
  EXPECT_TRUE(client_->Send("Ping", "\x12\x01x").ok());
  EXPECT_EQ(client_->Send("Nothing", "").rpc_code(), code::RpcCode::kUnimplemented);
}

TEST_F(DriverProcessTest, RequestLimitIsFourMebibytes) {
  auto child = StartServing();
  struct Case {
    size_t size;
    bool accepted;
  } cases[] = {
      {4194304, true},
      {4194305, false},
      {2 * 4194304, false},
  };
  for (const auto& c : cases) {
    int64_t id = Register("echo");
    code::Err e = client_->Send("Call", PaddedCallRequest(id, c.size));
    if (c.accepted) {
      EXPECT_TRUE(e.ok()) << c.size << ": " << e.text();
      EXPECT_EQ(node_.Output(id).value_or(sdk::Response()).status(), 200) << c.size;
    } else {
      EXPECT_EQ(e.rpc_code(), code::RpcCode::kResourceExhausted) << c.size;
      EXPECT_EQ(e.text(),
                "rpc error: code = ResourceExhausted desc = grpc: received message larger than "
                "max (" +
                    std::to_string(c.size) + " vs. 4194304)");
      EXPECT_TRUE(node_.RequestsOf(id).empty()) << c.size;
    }
  }
  // Ping has the same limit.
  code::Err ping = client_->Send("Ping", PaddedCallRequest(1, 4194305));
  EXPECT_EQ(ping.rpc_code(), code::RpcCode::kResourceExhausted) << ping.text();
}

void DriverProcessTest::ExpectServingWithoutHolding(ChildProcess& child, size_t request_bytes,
                                                    const char* why) {
  long peak_kib = devnode::StatusNumber(child.pid(), "VmHWM");
  RecordProperty("peak_resident_kib", std::to_string(peak_kib));
  if (kMemoryFiguresHold) {
    EXPECT_LT(peak_kib, static_cast<long>(request_bytes / 1024)) << why;
  }
  EXPECT_TRUE(client_->Send("Ping", "").ok());
  EXPECT_TRUE(node_.Requests().empty());
}

// A request far over the limit is refused too, ResourceExhausted, and the
// program goes on serving without ever holding the request: the server's
// memory quota stops the transport reading it, which refuses it in its own
// words (the service's text holds up to twice the limit, above), so the
// program's peak memory stays far below the request's own size.
TEST_F(DriverProcessTest, FarOversizedRequestIsRefused) {
  auto child = StartServing();
  constexpr size_t kSize = 64u << 20;
  for (const char* method : {"Call", "Ping"}) {
    code::Err e = client_->Send(method, PaddedCallRequest(1, kSize));
    EXPECT_EQ(e.rpc_code(), code::RpcCode::kResourceExhausted) << method << ": " << e.text();
  }
  ExpectServingWithoutHolding(*child, kSize, "the program read the request whole");
}

// A compressed request is refused before it is inflated: the program takes
// no compression, so a few kilobytes that inflate to any size cannot make it
// hold them.
TEST_F(DriverProcessTest, CompressedRequestIsRefusedUninflated) {
  auto child = StartServing();
  constexpr size_t kSize = 64u << 20;
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(client_->port()),
                                     grpc::InsecureChannelCredentials());
  std::string path = std::string(pbrpc::kNativeCodePathPrefix) + "Call";
  grpc::Slice slice(PaddedCallRequest(1, kSize));
  grpc::ByteBuffer send(&slice, 1);
  grpc::ByteBuffer receive;
  grpc::Status status = pbrpc::UnaryCall(
      channel, path, send, &receive,
      [](grpc::ClientContext& context) { context.set_compression_algorithm(GRPC_COMPRESS_GZIP); });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
  EXPECT_THAT(status.error_message(), HasSubstr("'gzip' is disabled"));
  ExpectServingWithoutHolding(*child, kSize, "the program inflated the request");
}

TEST_F(DriverProcessTest, PingAndCallsServedWhileACallWaits) {
  auto child = StartServing();
  node_.Hold("GetObject");
  int64_t waiting = Register("get", {{"key", "k"}});
  auto slow = std::async(std::launch::async, [&] { return client_->Call(waiting); });
  ASSERT_TRUE(node_.WaitHeld("GetObject", 1, kWait));

  EXPECT_TRUE(client_->Ping().ok());
  EXPECT_EQ(CallMethod("echo").status(), 200);
  EXPECT_FALSE(node_.Output(waiting).has_value());

  node_.Release("GetObject");
  EXPECT_TRUE(slow.get().ok());
  sdk::Response out = node_.Output(waiting).value_or(sdk::Response());
  EXPECT_EQ(out.status(), 500);
  EXPECT_EQ(out.message(), "rpc error: code = NotFound desc = no value for the key");
}

TEST_F(DriverProcessTest, StopWaitsForCallInProgress) {
  auto child = StartServing();
  node_.Hold("GetObject");
  int64_t waiting = Register("get", {{"key", "k"}});
  auto slow = std::async(std::launch::async, [&] { return client_->Call(waiting); });
  ASSERT_TRUE(node_.WaitHeld("GetObject", 1, kWait));

  child->Signal(SIGTERM);
  ASSERT_TRUE(child->WaitForLine("receive signal terminated", kWait));
  // A later signal changes nothing; the stop goes on waiting. Once the
  // program has taken the signal and every one of its threads sleeps, it has
  // done whatever it was going to do about it.
  child->Signal(SIGINT);
  pid_t pid = child->pid();
  ASSERT_TRUE(PollUntil(
      [&] {
        return child->Wait(0ms).has_value() ||
               (!devnode::SignalPending(pid, SIGINT) && devnode::AllThreadsAsleep(pid));
      },
      kWait));
  EXPECT_FALSE(child->Wait(0ms).has_value());
  EXPECT_FALSE(node_.Output(waiting).has_value());

  node_.Release("GetObject");
  std::optional<devnode::ExitStatus> st = child->Wait(kWait);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 0);
  EXPECT_TRUE(slow.get().ok());
  EXPECT_TRUE(node_.Output(waiting).has_value());  // reported before the program ended
  ASSERT_TRUE(child->WaitForStderrClosed(kWait));
  EXPECT_THAT(LogTexts(child->Lines()),
              ElementsAre("receive signal terminated", "native code ended"));
}

TEST_F(DriverProcessTest, NodeNotListeningAtStart) {
  // The node's address is a port that this test holds and nothing listens
  // on. The fixture's node server keeps running on purpose: the program's
  // graceful stop ends each connection only once the peer acknowledges its
  // last HTTP/2 ping, and a process whose only gRPC object is an idle client
  // channel reads that ping at its next backup poll (every 5 s), not at once
  // as a serving node does.
  HeldPort node_port;
  Serving s = Launch("60", "tcp://127.0.0.1:" + node_port.text());
  ChildProcess* child = s.child.get();
  for (int64_t id : {1, 2}) {
    EXPECT_TRUE(s.client->Call(id).ok());
  }
  // Each Call's GetCallArgs failed, and so did the report of that failure.
  child->Signal(SIGTERM);
  ASSERT_TRUE(child->Wait(kWait).has_value());
  ASSERT_TRUE(child->WaitForStderrClosed(kWait));
  std::vector<std::string> texts = LogTexts(child->Lines());
  ASSERT_EQ(texts.size(), 4u);
  for (int i : {0, 1}) {
    EXPECT_THAT(texts[i], StartsWith("Setoutput error:rpc error: code = Unavailable desc = "));
  }
  EXPECT_EQ(texts[2], "receive signal terminated");
}

TEST_F(DriverProcessTest, InvokerRunsCallsOfOneProgramInTurn) {
  auto child = StartServing();
  devnode::Invoker invoker(node_);
  devnode::Program program{port_, "counter"};
  // Overlapping read-modify-write calls: in turn, none is lost.
  node_.SetDelay("GetObject", 5ms);
  std::vector<std::future<devnode::InvokeResult>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return invoker.Invoke(program, {"incr", {}, "alice", {}, ""});
    }));
  }
  for (auto& c : calls) {
    devnode::InvokeResult r = c.get();
    EXPECT_TRUE(r.err.ok()) << r.err.text();
    EXPECT_EQ(r.response.status(), 200);
  }
  EXPECT_EQ(node_.state().Get("counter", "counter").value(), "8");
}

}  // namespace
}  // namespace tarvik::driver::native
