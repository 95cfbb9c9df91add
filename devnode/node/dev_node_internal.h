// What DevNode's parts share (dev_node.cc: start and calls;
// dev_node_programs.cc: the programs; dev_node_ledger.cc: blocks and
// snapshots; dev_node_transfers.cc: balances and nested calls). Internal to
// the node.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "confine/confinement.h"
#include "devnode/core/file_change.h"
#include "devnode/core/local_program.h"
#include "devnode/core/native_code_client.h"
#include "devnode/core/twin_variation.h"
#include "devnode/node/dev_node.h"
#include "sync/mutex.h"

namespace tarvik::devnode {

// A twin started for the determinism check, with its NativeCode client,
// connected while it waits, so the check does not pay for the connection.
struct ReadyTwin {
  std::unique_ptr<ChildProcess> child;
  int port = 0;
  std::shared_ptr<NativeCodeClient> client;
  FileStamp stamp;  // the program file it was started from
};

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
  // The program file as it was when `child` was started: its twin must be
  // started from the same file to be its twin.
  FileStamp stamp TARVIK_GUARDED_BY(mu);
  std::optional<ExitStatus> down TARVIK_GUARDED_BY(mu);  // ended, and not to be started again
  // Counts the programs swapped in by upgrades and watched rebuilds.
  uint64_t generation TARVIK_GUARDED_BY(mu) = 0;
  // Its next twin for the determinism check (dev_node_twin.cc): being
  // started, or started and pinged until a checked call takes it; and the
  // twins that served their call, killed and not yet reaped. Its
  // confinement reads the library the twin preloads too.
  sync::Mutex twin_mu;
  std::unique_ptr<confine::Confinement> twin_confinement TARVIK_GUARDED_BY(twin_mu);
  std::future<code::Result<ReadyTwin>> starting_twin TARVIK_GUARDED_BY(twin_mu);
  std::optional<code::Result<ReadyTwin>> ready_twin TARVIK_GUARDED_BY(twin_mu);
  std::vector<std::unique_ptr<ChildProcess>> retired_twins TARVIK_GUARDED_BY(twin_mu);
  // The program's generation (see `generation`) the twin above was made
  // for: a twin of an older program file is dropped, never used.
  uint64_t twin_generation TARVIK_GUARDED_BY(twin_mu) = 0;
};

// DevNode::Twins: what the determinism check keeps between a call's first
// run and its twin's.
struct DevNode::Twins {
  // A nested call of a checked call's first run, and what it answered.
  struct Nested {
    std::string contract, method, args;
    bool query = false;
    code::Err err;
    sdk::Response response;
  };
  // A checked call: the values and native balances its commit changed, as
  // they were before it, and its nested calls in order.
  struct Checked {
    std::map<std::string, WriteSet, std::less<>> before;
    std::map<std::string, code::BigInt> balances;
    std::vector<Nested> nested;
    std::string unreadable;  // why `before` could not be read
  };
  // A twin's call: the first run's nested calls, how many it has asked,
  // and the balances as they were before the first run.
  struct Replaying {
    std::vector<Nested> nested;
    size_t next = 0;
    std::map<std::string, code::BigInt> balances;
  };

  TwinVariation variation;
  RunRecorder runs;
  sync::Mutex mu;
  std::optional<Sampler> sampler TARVIK_GUARDED_BY(mu);          // when the node checks calls
  std::map<int64_t, Checked> checked TARVIK_GUARDED_BY(mu);      // by the first run's ctxid
  std::map<int64_t, Replaying> replaying TARVIK_GUARDED_BY(mu);  // by the twin's ctxid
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
