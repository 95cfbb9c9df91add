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
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devnode/core/program_fixture.h"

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
