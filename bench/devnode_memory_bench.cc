// Memory per call: whether a long-running devnode keeps anything for the
// calls it has finished. Not a Google Benchmark: it makes N calls (argument
// 1, default 100000) to a points-contract program and prints the growth of
// the resident set, in bytes per call, of this process (the node) and of the
// program, measured after a warm-up so that pools and caches are full.
//
// Two runs: through the node core alone (NodeService, NodeServer, Invoker:
// nothing is recorded per call, so the growth should be about zero), and
// through DevNode, which adds a transaction and a block to its ledger for
// every call (that growth is the ledger's).
//
//   devnode_memory_bench [N]
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "devnode/node/dev_node.h"
#include "devnode/node/program_fixture.h"

namespace tarvik::bench {
namespace {

// Rss: the resident set of process `pid` in bytes (0 when unreadable).
long long Rss(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long long pages = 0;
  long long resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return resident * sysconf(_SC_PAGESIZE);
}

// Measure: runs `call` `warmup` times, then `n` times, and prints the growth
// per call of the node's and the program's resident sets over the second part.
bool Measure(const char* name, int n, pid_t program, const std::function<bool()>& call) {
  const int warmup = n / 10 > 1000 ? n / 10 : 1000;
  for (int i = 0; i < warmup; ++i) {
    if (!call()) return false;
  }
  long long node_before = Rss(getpid());
  long long program_before = Rss(program);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!call()) return false;
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long long node_after = Rss(getpid());
  long long program_after = Rss(program);
  std::printf(
      "%-10s %7d calls  %7.0f calls/s  node %+8.1f B/call (%lld KiB)  program %+8.1f "
      "B/call (%lld KiB)\n",
      name, n, n / seconds, static_cast<double>(node_after - node_before) / n, node_after / 1024,
      static_cast<double>(program_after - program_before) / n, program_after / 1024);
  return true;
}

bool Ok(int64_t status, const std::string& what) {
  if (status < 400) return true;
  std::fprintf(stderr, "call failed: %s\n", what.c_str());
  return false;
}

int Run(int n) {
  const std::vector<std::pair<std::string, std::string>> query = {{"action", "balanceOf"},
                                                                  {"address", "alice"}};
  {
    devnode::ProgramFixture program;
    devnode::ProgramFixture::Options options;
    options.keep_alive = true;
    options.record = false;
    if (code::Err e = program.Start(POINTS_CONTRACT_PATH, "points", options); e.failed()) {
      std::fprintf(stderr, "%s\n", e.text().c_str());
      return 1;
    }
    program.Invoke("initialize", "alice", {{"initSupply", "1000"}});
    bool ok = Measure("node core", n, program.pid(), [&] {
      devnode::InvokeResult r = program.Invoke("query", "alice", query);
      return Ok(r.err.failed() ? 500 : r.response.status(),
                r.err.failed() ? r.err.text() : r.response.message());
    });
    std::printf("           calls still registered: %zu\n", program.node().Calls());
    if (!ok) return 1;
  }
  {
    devnode::DevNodeOptions options;
    options.contracts = {{"points", POINTS_CONTRACT_PATH}};
    std::ostringstream log;
    auto started = devnode::DevNode::Start(options, log);
    if (!started.ok()) {
      std::fprintf(stderr, "%s\n", started.err().text().c_str());
      return 1;
    }
    devnode::DevNode& node = **started;
    devnode::InvokeRequest request;
    request.initiator = "alice";
    request.method = "initialize";
    request.args = {{"initSupply", "1000"}};
    node.Call("points", request);
    request.method = "query";
    request.args = query;
    bool ok = Measure("devnode", n, node.ProgramPid("points"), [&] {
      devnode::CallOutcome out = node.Call("points", request);
      return Ok(out.err.failed() ? 500 : out.status,
                out.err.failed() ? out.err.text() : out.message);
    });
    if (!ok) return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tarvik::bench

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: devnode_memory_bench [calls]\n");
    return 2;
  }
  return tarvik::bench::Run(n);
}
