// What DevNode's parts share (dev_node.cc: start and calls;
// dev_node_programs.cc: the programs; dev_node_ledger.cc: blocks and
// snapshots; dev_node_transfers.cc: balances and nested calls). Internal to
// the node.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "confine/confinement.h"
#include "devnode/node/dev_node.h"
#include "sync/mutex.h"

namespace tarvik::devnode {

struct DevNode::Running {
  Running(ContractProgram program, int serving_port, std::shared_ptr<ChildProcess> process)
      : entry(std::move(program)),
        path(entry.path),
        port(serving_port),
        child(std::move(process)) {}

  // entry: as given at start; the name never changes.
  ContractProgram entry;
  // The program file, and the confinement applied at every start of it
  // (null when it runs unconfined). An upgrade or a watched rebuild changes
  // them, under restart_mu and mu both.
  std::string path TARVIK_GUARDED_BY(mu);
  std::shared_ptr<confine::Confinement> confinement TARVIK_GUARDED_BY(mu);
  // Run for debugging (DevNodeOptions::debug). Set at start.
  bool debug = false;
  std::thread pinger;
  std::atomic<uint64_t> pings_answered{0};
  // Held while the program is looked at and started again, so that one
  // restart serves every caller that finds it ended.
  sync::Mutex restart_mu;
  std::deque<std::chrono::steady_clock::time_point> restarts TARVIK_GUARDED_BY(restart_mu);
  std::string down_why TARVIK_GUARDED_BY(restart_mu);  // why it was not started again
  // The program serving now. A restart swaps them; readers keep the old
  // child alive while they use it.
  mutable sync::Mutex mu;
  int port TARVIK_GUARDED_BY(mu) = 0;
  std::shared_ptr<ChildProcess> child TARVIK_GUARDED_BY(mu);
  std::optional<ExitStatus> down TARVIK_GUARDED_BY(mu);  // ended, and not to be started again
  // Counts the programs swapped in by upgrades and watched rebuilds.
  uint64_t generation TARVIK_GUARDED_BY(mu) = 0;
};

// The node's records in the store, beside the ledger's: native balances by
// account (base-10 text), the ledger's head, and the number of the next
// transaction.
constexpr char kBalanceKind[] = "balance";
constexpr char kNodeKind[] = "node";
constexpr char kHeightKey[] = "height";
constexpr char kLastBlockKey[] = "last-block";
constexpr char kNextTxKey[] = "next-tx";

// ProgramEnv: what a program is started with (`debug`: the watchdog off).
std::map<std::string, std::string> ProgramEnv(const DevNodeOptions& options, bool debug = false);

// Join: `parts` with `sep` between them.
std::string Join(const std::vector<std::string>& parts, const char* sep);

}  // namespace tarvik::devnode
