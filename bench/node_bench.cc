// End to end: calls per second through a real contract program and the node
// core, over gRPC on the loopback interface.
//
// Each benchmark starts the contract program as a child process against an
// in-memory node (NodeService served by NodeServer), pings it as a node does,
// and makes one call after another through the Invoker, which registers the
// call, calls NativeCode.Call and waits for the output. One call is then
// NativeCode.Call plus the program's system calls back into the node
// (GetCallArgs, the state reads and writes, SetOutput), each a round trip.
//
// Time is wall-clock time (the work happens in the child). Every benchmark
// makes a fixed number of calls and stops early, as failed, when it runs
// past kTimeLimit.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devnode/core/peer_check.h"
#include "devnode/node/program_fixture.h"

namespace tarvik::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kCalls = 1000;
constexpr auto kTimeLimit = 30s;

// Running: one contract program served by a node of its own, pinged as a
// node pings it so that it keeps its default ping timeout. `error` says why
// it is not running.
class Running {
 public:
  Running(const std::string& path, std::string contract) {
    devnode::ProgramFixture::Options options;
    options.keep_alive = true;
    options.record = false;  // a long run would otherwise keep every request
    if (code::Err e = program_.Start(path, std::move(contract), options); e.failed()) {
      error_ = path + ": " + e.text();
    }
  }

  const std::string& error() const { return error_; }
  void set_error(std::string error) { error_ = std::move(error); }

  devnode::InvokeResult Invoke(std::string method,
                               std::vector<std::pair<std::string, std::string>> args) {
    return program_.Invoke(std::move(method), "alice", std::move(args));
  }

 private:
  devnode::ProgramFixture program_;  // stops the program when destroyed
  std::string error_;
};

// The programs, started on first use and stopped by main once every
// benchmark has run.
std::map<std::string, std::unique_ptr<Running>>& Programs() {
  static std::map<std::string, std::unique_ptr<Running>> programs;
  return programs;
}

// Program: the program at `path` known as `name`, started on first use;
// `setup` runs once, after it starts, and answers an error text or "".
template <typename Setup>
Running& Program(const std::string& name, const std::string& path, const std::string& contract,
                 Setup setup) {
  std::unique_ptr<Running>& p = Programs()[name];
  if (!p) {
    p = std::make_unique<Running>(path, contract);
    if (p->error().empty()) p->set_error(setup(*p));
  }
  return *p;
}

// Check: "" when `r` is a call that answered status 200, else why not.
std::string Check(const devnode::InvokeResult& r) {
  if (r.err.failed()) return r.err.text();
  if (r.response.status() != 200) {
    return "status " + std::to_string(r.response.status()) + ": " + r.response.message();
  }
  return "";
}

// Calls: makes kCalls calls of `method` with `args` on `program`, timed.
void Calls(benchmark::State& state, Running& program, const std::string& method,
           const std::vector<std::pair<std::string, std::string>>& args) {
  if (!program.error().empty()) {
    state.SkipWithError(program.error().c_str());
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  size_t syscalls = 0;
  for (auto _ : state) {
    devnode::InvokeResult r = program.Invoke(method, args);
    if (std::string e = Check(r); !e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
    syscalls = r.syscalls;
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("time limit reached");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["syscalls"] = static_cast<double>(syscalls);
}

constexpr char kHash[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Certificate: the certificate-contract program with one saved deposit.
Running& Certificate() {
  return Program("certificate", CERTIFICATE_CONTRACT_PATH, "cert", [](Running& p) {
    return Check(p.Invoke("save", {{"owner", "alice"}, {"filehash", kHash}, {"timestamp", "1"}}));
  });
}

// Points: the points-contract program with a supply held by alice.
Running& Points() {
  return Program("points", POINTS_CONTRACT_PATH, "points", [](Running& p) {
    return Check(p.Invoke("initialize", {{"initSupply", "1000000000000000000000000000000"}}));
  });
}

// PointsWithAccounts: another points-contract program, whose cache also
// holds kCachedAccounts balances, each read once by a balanceOf query.
constexpr int kCachedAccounts = 100;
Running& PointsWithAccounts() {
  return Program("points-accounts", POINTS_CONTRACT_PATH, "points", [](Running& p) {
    std::string e =
        Check(p.Invoke("initialize", {{"initSupply", "1000000000000000000000000000000"}}));
    for (int i = 0; e.empty() && i < kCachedAccounts; ++i) {
      e = Check(p.Invoke("query",
                         {{"action", "balanceOf"}, {"address", "account-" + std::to_string(i)}}));
    }
    return e;
  });
}

// A Query of a one-deposit record: GetCallArgs, one read, SetOutput.
void BM_CertificateQuery(benchmark::State& state) {
  Calls(state, Certificate(), "query", {{"owner", "alice"}, {"filehash", kHash}});
}
BENCHMARK(BM_CertificateQuery)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A Save of the same deposit again (the record stays one deposit): one read,
// one write, and the node applies the write when the output arrives.
void BM_CertificateSave(benchmark::State& state) {
  Calls(state, Certificate(), "save",
        {{"owner", "alice"}, {"filehash", kHash}, {"timestamp", "2"}});
}
BENCHMARK(BM_CertificateSave)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A transfer of 1 point through Invoke with a cache of three entries (the
// supply, alice, bob): three reads and three writes.
void BM_PointsTransfer(benchmark::State& state) {
  Calls(state, Points(), "invoke", {{"action", "transfer"}, {"to", "bob"}, {"amount", "1"}});
}
BENCHMARK(BM_PointsTransfer)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same transfer with kCachedAccounts more accounts in the program's
// cache: every one of them is read and written back through the node on
// each call. Fewer calls, as each takes many round trips.
void BM_PointsTransferCachedAccounts(benchmark::State& state) {
  Calls(state, PointsWithAccounts(), "invoke",
        {{"action", "transfer"}, {"to", "bob"}, {"amount", "1"}});
}
BENCHMARK(BM_PointsTransferCachedAccounts)
    ->Iterations(kCalls / 25)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A system call alone: this process plays the program and sends
// GetCallArgs over its own connection to an in-process node, one after
// another. Arg 0: the call is bound to no process; 1: bound to this one, so
// every system call passes the peer check (the first on a connection reads
// /proc, the later ones find the verdict kept). The difference is what the
// check costs a system call.
void BM_SyscallRoundTrip(benchmark::State& state) {
  devnode::NodeService node;
  devnode::NodeServer server(node);
  if (code::Err e = server.Start(); e.failed()) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  constexpr int64_t kCtxid = 77;
  node.RegisterCall(kCtxid, devnode::sdk::CallArgs(), "bench", 0, false,
                    state.range(0) != 0 ? ::getpid() : 0);
  auto stub = contract::svc::Syscall::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(server.port()), grpc::InsecureChannelCredentials()));
  devnode::sdk::GetCallArgsRequest request;
  request.mutable_header()->set_ctxid(kCtxid);
  for (auto _ : state) {
    grpc::ClientContext context;
    devnode::sdk::CallArgs out;
    if (grpc::Status st = stub->GetCallArgs(&context, request, &out); !st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyscallRoundTrip)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kCalls * 5)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The peer check alone, for a connection of this process to a listener of
// its own: arg 0 looks the connection up afresh each time (/proc/net/tcp
// and this process's fd links), as the first system call on a connection
// does; 1 finds the kept verdict for another connection from the same
// address (one fd link read); 2 finds it for the same connection, as every
// later system call on a connection does.
void BM_PeerCheck(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  sockaddr_in local{};
  socklen_t local_size = sizeof local;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
  if (ok) {
    std::string peer = "ipv4:127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    int64_t mode = state.range(0);
    pid_t self = ::getpid();
    devnode::PeerCheck::Connection connection = std::make_shared<int>(0);
    devnode::PeerCheck peers;
    peers.AddListener("127.0.0.1", ntohs(address.sin_port));
    for (auto _ : state) {
      if (mode == 0) {
        devnode::PeerCheck fresh;
        fresh.AddListener("127.0.0.1", ntohs(address.sin_port));
        ok = fresh.Check(peer, self).verdict == devnode::PeerCheck::kOwned;
      } else {
        ok = peers.Check(peer, self, mode == 2 ? connection : nullptr).verdict ==
             devnode::PeerCheck::kOwned;
      }
      if (!ok) break;
    }
  }
  if (!ok) state.SkipWithError("the connection was not found as this process's");
  ::close(client);
  ::close(listener);
}
// A fresh look reads /proc: fewer of them.
BENCHMARK(BM_PeerCheck)->Arg(0)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PeerCheck)->Arg(1)->Arg(2)->Iterations(kCalls * 5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvik::bench

// main: the library's own, and then the programs are stopped while the
// process is still whole (not by static destructors after main).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  tarvik::bench::Programs().clear();
  benchmark::Shutdown();
  return 0;
}
