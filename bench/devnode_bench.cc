// devnode calls with the state in memory against the same calls with the
// state in a SQLite file (--state): what the file costs a call.
//
// Each benchmark starts a DevNode with the points-contract program, in
// memory or on a fresh state file, and makes one transfer after another
// through DevNode::Call, which also saves each call's ledger record. Time is
// wall-clock time (the contract works in a child process). Compare the two
// medians with --benchmark_repetitions.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "devnode/dev_node.h"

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
    if (!started.node) {
      state.SkipWithError(started.error.c_str());
      return;
    }
    devnode::InvokeRequest init;
    init.method = "initialize";
    init.args = {{"initSupply", "1000000000000000000000000000000"}};
    init.initiator = "alice";
    if (started.node->Call("points", init).status != 200) {
      state.SkipWithError("initialize failed");
      return;
    }
    const devnode::InvokeRequest request = Transfer();
    for (auto _ : state) {
      devnode::CallOutcome out = started.node->Call("points", request);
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

}  // namespace
}  // namespace tarvik::bench

BENCHMARK_MAIN();
