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
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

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

}  // namespace
}  // namespace tarvik::bench

BENCHMARK_MAIN();
