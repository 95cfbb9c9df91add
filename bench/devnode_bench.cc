// devnode calls with the state in memory against the same calls with the
// state in a SQLite file (--state): what the file costs a call; and devnode's
// own path against the bare node core.
//
// BM_PointsTransfer starts a DevNode with the points-contract program, in
// memory or on a fresh state file, and makes one transfer after another
// through DevNode::Call, which also saves each call's ledger record.
// BM_PointsTransferCore makes the same transfers through the node core alone
// (NodeService, NodeServer, Invoker, the program started by StartProgram):
// no ledger, no transcript, no per-call bookkeeping of devnode's. Time is
// wall-clock time (the contract works in a child process). Compare the
// medians with --benchmark_repetitions.
//
// BM_CheckedCall: the determinism check's cost, in one run: transfers made
// alternately unchecked and checked (DevNode::Check::kAlways: each also runs
// in a fresh twin), and starts of the program alone (StartProgram, confined
// as devnode starts it); its counters are the medians in microseconds and
// the ratios checked/unchecked and (checked - unchecked)/start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devnode/core/local_program.h"
#include "devnode/node/dev_node.h"
#include "devnode/node/invoker.h"
#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"

namespace tarvik::bench {
namespace {

constexpr int kCalls = 1000;

devnode::InvokeRequest Transfer() {
  devnode::InvokeRequest request;
  request.method = "invoke";
  request.args = {{"action", "transfer"}, {"to", "bob"}, {"amount", "1"}};
  request.initiator = "alice";
  return request;
}

void RemoveStateFile(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

// BM_PointsTransfer: arg 0 keeps the state in memory, 1 in a state file.
void BM_PointsTransfer(benchmark::State& state) {
  bool file = state.range(0) != 0;
  devnode::DevNodeOptions options;
  options.contracts = {{"points", POINTS_CONTRACT_PATH}};
  std::string path;
  if (file) {
    path = (std::filesystem::temp_directory_path() /
            ("devnode-bench-" + std::to_string(::getpid()) + ".db"))
               .string();
    RemoveStateFile(path);
    options.state_path = path;
  }
  std::ostringstream log;
  {
    auto started = devnode::DevNode::Start(options, log);
    if (!started.ok()) {
      state.SkipWithError(started.err().text().c_str());
      return;
    }
    devnode::InvokeRequest init;
    init.method = "initialize";
    init.args = {{"initSupply", "1000000000000000000000000000000"}};
    init.initiator = "alice";
    if ((*started)->Call("points", init).status != 200) {
      state.SkipWithError("initialize failed");
      return;
    }
    const devnode::InvokeRequest request = Transfer();
    for (auto _ : state) {
      devnode::CallOutcome out = (*started)->Call("points", request);
      if (out.err.failed() || out.status != 200) {
        state.SkipWithError((out.err.text() + out.message).c_str());
        break;
      }
    }
    state.SetItemsProcessed(state.iterations());
  }
  if (file) RemoveStateFile(path);
}
BENCHMARK(BM_PointsTransfer)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kCalls)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_PointsTransferCore(benchmark::State& state) {
  devnode::NodeService node;
  node.SetRecording(false);
  devnode::NodeServer server(node);
  if (code::Err e = server.Start(); e.failed()) {
    state.SkipWithError(e.text().c_str());
    return;
  }
  // No pinger here: a ping timeout longer than the run keeps the program up.
  auto program = devnode::StartProgram(POINTS_CONTRACT_PATH, server.address(),
                                       {{"TARVIK_PING_TIMEOUT", "3600"}});
  if (!program.ok()) {
    state.SkipWithError(program.err().text().c_str());
    return;
  }
  devnode::Invoker invoker(node);
  const devnode::Program points{program->port, "points"};
  devnode::InvokeRequest init;
  init.method = "initialize";
  init.args = {{"initSupply", "1000000000000000000000000000000"}};
  init.initiator = "alice";
  devnode::InvokeResult first = invoker.Invoke(points, init);
  if (first.err.failed() || first.response.status() != 200) {
    state.SkipWithError("initialize failed");
    return;
  }
  const devnode::InvokeRequest request = Transfer();
  for (auto _ : state) {
    devnode::InvokeResult out = invoker.Invoke(points, request);
    if (out.err.failed() || out.response.status() != 200) {
      state.SkipWithError((out.err.text() + out.response.message()).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  program->child->Signal(SIGTERM);
  program->child->Wait(std::chrono::seconds(10));
}
BENCHMARK(BM_PointsTransferCore)->Iterations(kCalls)->UseRealTime()->Unit(benchmark::kMicrosecond);

double MedianUs(std::vector<std::chrono::steady_clock::duration> times) {
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  return std::chrono::duration<double, std::micro>(times[times.size() / 2]).count();
}

void BM_CheckedCall(benchmark::State& state) {
  constexpr int kPairs = 200, kStarts = 30;
  devnode::DevNodeOptions options;
  options.contracts = {{"points", POINTS_CONTRACT_PATH}};
  std::ostringstream log;
  auto started = devnode::DevNode::Start(options, log);
  if (!started.ok()) {
    state.SkipWithError(started.err().text().c_str());
    return;
  }
  devnode::DevNode& node = **started;
  devnode::InvokeRequest init;
  init.method = "initialize";
  init.args = {{"initSupply", "1000000000000000000000000000000"}};
  init.initiator = "alice";
  if (node.Call("points", init).status != 200) {
    state.SkipWithError("initialize failed");
    return;
  }
  const devnode::InvokeRequest request = Transfer();
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::duration> unchecked, checked, starts;
  for (auto _ : state) {
    for (int i = 0; i < kPairs; ++i) {
      auto t0 = Clock::now();
      devnode::CallOutcome plain = node.Call("points", request);
      auto t1 = Clock::now();
      devnode::CallOutcome twin = node.Call("points", request, devnode::DevNode::Check::kAlways);
      auto t2 = Clock::now();
      if (plain.status != 200 || twin.status != 200 || !twin.determinism ||
          !twin.determinism->ok()) {
        state.SkipWithError("a transfer failed, or its check did");
        return;
      }
      unchecked.push_back(t1 - t0);
      checked.push_back(t2 - t1);
    }
    // Against the node's own Syscall port, as devnode starts a program.
    const std::string address = "tcp://127.0.0.1:" + std::to_string(node.NodePort());
    auto confinement = devnode::PrepareConfinement(POINTS_CONTRACT_PATH, address);
    for (int i = 0; i < kStarts; ++i) {
      auto t0 = Clock::now();
      auto program = devnode::StartProgram(
          POINTS_CONTRACT_PATH, address, {{"TARVIK_PING_TIMEOUT", "60"}}, std::chrono::seconds(10),
          confinement.ok() ? confinement->get() : nullptr);
      starts.push_back(Clock::now() - t0);
      if (!program.ok()) {
        state.SkipWithError(program.err().text().c_str());
        return;
      }
    }
  }
  double plain = MedianUs(unchecked), twin = MedianUs(checked), start = MedianUs(starts);
  state.counters["unchecked_p50_us"] = plain;
  state.counters["checked_p50_us"] = twin;
  state.counters["start_p50_us"] = start;
  state.counters["checked_per_unchecked"] = twin / plain;
  state.counters["extra_per_start"] = (twin - plain) / start;
}
BENCHMARK(BM_CheckedCall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvik::bench

BENCHMARK_MAIN();
