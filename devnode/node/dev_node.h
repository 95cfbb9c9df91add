// DevNode: a local node for contract programs, on one machine, without a
// chain. It serves Syscall over its state (in memory, or a SQLite file),
// starts each contract program as a child process, pings it, runs calls as
// transactions and records each call as a transaction in a block of its own.
//
//   DevNodeOptions opts;
//   opts.contracts = {{"points", "./points-contract"}};
//   auto started = DevNode::Start(opts, std::cout);
//   if (!started.ok()) { std::cerr << started.err().text(); return 1; }
//   std::unique_ptr<DevNode> node = std::move(started).value();
//   CallOutcome out = node->Call("points", {"initialize", {{"initSupply", "10"}}, "alice"});
//
// Calls: one top-level call at a time, in arrival order, as a chain executes
// the transactions of a block. A call's state writes, and the native
// transfers it makes, take effect only when it reports a status below 400.
// ContractCall and CrossContractQuery reach the other registered programs as
// nested calls inside the caller's transaction (a query never writes); a
// call chain that would re-enter a contract already in it is refused, since
// that contract still holds its own lock.
//
// Native balances: accounts funded at start; a contract's own account is its
// name. Transfer moves from the calling contract's account.
//
// What a call changes (its state writes, its native transfers, and its
// record in the ledger) is saved in one commit of the StateStore, when its
// output arrives; a call whose commit fails reports status 500 and changes
// nothing. With a state file, balances and the ledger (and its height) are
// kept in the file too and go on from there at the next start; --fund then
// sets only accounts the file does not know yet.
//
// Programs: each has a pinger of its own (a program that stops answering,
// say under a debugger, delays no other's pings), and each Ping gives up
// after kPingDeadline. A program that ends while devnode runs is started
// again, with a line in the log, at most kMaxRestartsPerMinute times in any
// minute; after that, or when it cannot be started again, it stays down,
// with a line saying why, and calls to it fail saying so. Its state is the
// node's, so nothing is lost with it. A call that finds its program ending
// (the program refused the call's connection before the call made any system
// call: it crashed, or the call before killed it) waits for it to end and for
// the restart, within the start timeout, and then runs on the new program.
//
// A call whose program reported its output (which was then committed) and
// died, or hung, before it answered the call is done: its outcome has its
// status, output and transaction, and `after_output` says what became of the
// program; running it again would apply it twice.
//
// Thread-safe. Destroying it stops every program with SIGTERM.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devnode/core/child_process.h"
#include "devnode/node/determinism.h"
#include "devnode/node/invoker.h"
#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"
#include "devnode/node/trace.h"
#include "devnode/store/state_store.h"
#include "sync/mutex.h"
#include "tarvik/bigint.h"

namespace tarvik::devnode {

struct ContractProgram {
  std::string name;  // the contract's name in calls and in state
  std::string path;  // the program to start
};

struct DevNodeOptions {
  std::vector<ContractProgram> contracts;
  std::string state_path;  // empty: state in memory
  // Opens the store in place of state_path (tests: a store that fails).
  std::function<std::unique_ptr<StateStore>()> open_store;
  std::map<std::string, code::BigInt> funds;      // native balances at start
  int ping_timeout_seconds = 3;                   // TARVIK_PING_TIMEOUT of each program
  int node_port = 0;                              // where Syscall listens; 0: any free port
  std::chrono::milliseconds call_timeout{60000};  // 0: wait as long as a call takes
  std::chrono::milliseconds start_timeout{10000};
  // The clock the restart window is read on; empty: the steady clock (tests
  // give one they move, so that a minute passes at once).
  std::function<std::chrono::steady_clock::time_point()> restart_clock;
  // Run every program confined (seccomp, Landlock, resource limits: see
  // docs/confinement.md). A build whose programs cannot run confined (the
  // sanitizers) starts them unconfined, and Start says so.
  bool confine = true;
  // Contract to run for debugging (empty: none): its program starts with
  // the ping watchdog off (TARVIK_PING_TIMEOUT=kNoPingTimeout), so a
  // debugger may hold it as long as it likes (its missed pings change
  // nothing), and every call waits without a time limit (a breakpoint in it
  // holds its callers too).
  std::string debug;
  // Restart a program whose file changed, state kept (see WatchLoop).
  bool watch = false;
  // How often the watcher looks at the program files.
  std::chrono::milliseconds watch_interval{250};
  // The determinism check: which calls also run in a fresh twin of their
  // program (see DevNode::Call); off by default.
  CheckSampling check_determinism;
};

// CallOutcome: what one call did.
struct CallOutcome {
  code::Err err;  // the call could not be run (unknown contract, program gone)
  std::string txid;
  int64_t status = 0;
  std::string message;
  std::string body;
  size_t syscalls = 0;
  std::chrono::microseconds elapsed{0};
  std::vector<std::string> logs;
  std::vector<RecordedEvent> events;
  std::vector<RecordedTransfer> transfers;
  std::shared_ptr<const CallTrace> trace;  // its system calls; null when it did not run
  // Set when the call reported its output, which was committed, and its
  // program then failed to answer the call (it died, the call timed out):
  // what happened, for a person. The fields above hold what was committed.
  std::string after_output;
  // The determinism check of a call that was checked (see DevNode::Call).
  std::optional<Determinism> determinism;
};

// UpgradeOutcome: what DevNode::Upgrade did.
struct UpgradeOutcome {
  code::Err err;  // the upgrade did not happen (state and program as before): why
  pid_t old_pid = 0;
  pid_t new_pid = 0;
  bool migrate_ran = false;  // the new program exports Migrate, and it was called
  CallOutcome migrate;       // its call, when it ran
  bool upgraded = false;     // the new program serves now
  std::string line;          // what happened, one line for a person
};

class DevNode {
 public:
  static constexpr std::chrono::milliseconds kPingDeadline{500};
  static constexpr std::chrono::milliseconds kPingInterval{500};
  static constexpr int kMaxRestartsPerMinute = 5;
  // TARVIK_PING_TIMEOUT of a program run for debugging: beyond what a
  // nanosecond count holds, so the runtime's watchdog never fires.
  static constexpr char kNoPingTimeout[] = "9223372036854775807";

  // Start: opens the state, serves Syscall, starts every program and waits
  // until each answers Ping. Program log lines go to `log` prefixed with
  // "[<name>] ".
  // A failure says what went wrong, for a person.
  static code::Result<std::unique_ptr<DevNode>> Start(const DevNodeOptions& options,
                                                      std::ostream& log);
  ~DevNode();
  DevNode(const DevNode&) = delete;
  DevNode& operator=(const DevNode&) = delete;

  // Call: runs `request` on the contract named `contract`.
  //
  // A call chosen by the node's check_determinism sampling, or any call
  // with kAlways, also runs in a twin of its program (dev_node_twin.cc): a
  // second process started fresh, which has served no call, under the
  // differences of core/twin_variation.h, against the state as it was
  // before the call. Its nested calls are answered from the first run's,
  // while it asks the same; everything it does is discarded. The first run
  // is the call, unchanged; `determinism` compares the two. A call that
  // reported no output is not checked.
  enum class Check { kAsStarted, kAlways };
  CallOutcome Call(const std::string& contract, const InvokeRequest& request,
                   Check check = Check::kAsStarted);
  // CheckNote: what the twins differ in, for a person (a line's worth).
  std::string CheckNote() const;

  std::vector<std::string> ContractNames() const;
  bool HasContract(const std::string& name) const;
  StateStore& state() { return *store_; }
  // service: the node's Syscall service, for tests (scripted failures,
  // delays and holds).
  NodeService& service() { return *service_; }
  // NodePort: the port of 127.0.0.1 where Syscall is served.
  int NodePort() const { return server_->port(); }
  // Balance: the native balance of `account` as committed.
  code::BigInt Balance(const std::string& account) const;
  // FlushLogs: writes the program log lines not written yet.
  void FlushLogs();
  // Ledger: a record, nothing when there is none, or the store's failure.
  code::Result<std::optional<sdk::Transaction>> Tx(const std::string& txid) const;
  code::Result<std::optional<sdk::Block>> BlockById(const std::string& blockid) const;
  // Snapshot: saves state, balances and ledger as they are, between calls,
  // and answers its id. Revert: brings all three back to snapshot `id` and
  // drops later snapshots; false when there is no such snapshot. Transaction
  // numbers are not reverted: the next call gets a number no call had. Both
  // answer the store's failure.
  code::Result<int64_t> Snapshot();
  code::Result<bool> Revert(int64_t id);
  // A note for a person when a program has exited (empty while all run).
  std::string Health();
  // ProgramPid: the process id of the program serving `contract` now (0 for
  // none), and how many of its pings were answered so far.
  pid_t ProgramPid(const std::string& contract) const;
  // ProgramPath: the program file of `contract` (empty for none).
  std::string ProgramPath(const std::string& contract) const;
  // ListExports: the methods the program of `contract` exports, asked of
  // the program (core/export_list.h), confined as it runs.
  code::Result<std::vector<std::string>> ListExports(const std::string& contract,
                                                     std::chrono::milliseconds timeout) const;
  uint64_t PingsAnswered(const std::string& contract) const;
  // Upgrade: replaces the program of `contract` by `path`, between calls.
  // When the new program exports Migrate, it is called (with `migrate`'s
  // arguments and initiator) as a transaction of its own: the upgrade
  // counts only when it reports a status below 400; otherwise the old
  // program serves again and the state is as it was.
  UpgradeOutcome Upgrade(const std::string& contract, const std::string& path,
                         const InvokeRequest& migrate);
  // Traces: the system calls of recent calls and the cost totals.
  const TraceBook& traces() const { return traces_; }

 private:
  struct Running;
  struct Twins;
  DevNode();
  // OnTransfer: the node's transfer handler: what `request` moves, checked
  // against the balance of the calling contract's account as committed and
  // as `pending` moves it.
  code::Result<RecordedTransfer> OnTransfer(const CallInfo& caller,
                                            const sdk::TransferRequest& request,
                                            const std::vector<RecordedTransfer>& pending);
  // OnNested: a nested call, answered from the record for a twin
  // (Replay), otherwise run (RunNested) and, for a checked call, recorded.
  code::Err RunNested(const CallInfo& caller, const std::string& contract,
                      const std::string& method,
                      const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args, bool query,
                      sdk::Response* response);
  code::Err OnNested(const CallInfo& caller, const std::string& contract, const std::string& method,
                     const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args, bool query,
                     sdk::Response* response);
  Running* Find(const std::string& name) const;
  // CallLocked: Call, once `target` is found and the call's turn has come.
  CallOutcome CallLocked(Running& target, const InvokeRequest& in, Check check)
      TARVIK_REQUIRES(call_mu_);
  // The program replaced while devnode runs (dev_node_upgrade.cc).
  // StartFresh: `path` started for `program` (and, given `exports`, asked
  // what it exports first). Install: swaps it with the program serving.
  // Retire: stops a program set aside. Note: one line to the log.
  struct Fresh;
  code::Result<Fresh> StartFresh(Running& program, const std::string& path,
                                 std::vector<std::string>* exports = nullptr);
  void Install(Running& program, Fresh& fresh);
  void Retire(Running& program, Fresh& old);
  void Note(const std::string& line);
  void WatchLoop();
  void PingLoop(Running& program);
  // PortOf: where `program` serves now, after starting it again if it has
  // ended and may be restarted; 0 and why not when it is down. `pid`, when
  // given, is set to the process serving there.
  int PortOf(Running& program, std::string* why_down, pid_t* pid = nullptr);
  // Ended: how process `pid` of `program` ended, waiting for it up to the
  // start timeout; nothing when it still runs then, or when it has already
  // been replaced (its end is in the log).
  std::optional<ExitStatus> Ended(Running& program, pid_t pid);
  // Invoke: runs `request` on `program` (serving at `*port` by `*pid`); a
  // call that did not reach the program, which is then ending, runs once
  // more on the program started in its place (both updated). When it is not
  // started again, nothing ran and `*why_down` says why.
  InvokeResult Invoke(Running& program, int* port, pid_t* pid, const InvokeRequest& request,
                      Invoker::Turn turn, std::string* why_down);
  // FlushLogs of one program.
  void FlushLocked(Running& program) TARVIK_REQUIRES(log_mu_);
  // CommitCall: the node's commit handler: adds the balances `transfers`
  // leave and the call's ledger records to `batch` and commits it.
  code::Err CommitCall(const CallInfo& call, const sdk::Response& output,
                       const std::vector<RecordedTransfer>& transfers, Batch& batch);
  // The determinism check (dev_node_twin.cc). StartTwin: starts the next
  // twin of `program` ahead. CheckCall: runs the checked call `request`,
  // which `first_pid` ran first, in a twin, and compares the two. Replay:
  // answers a twin's nested call from the first run's record; nothing when
  // `caller` is no twin.
  void StartTwin(Running& program);
  Determinism CheckCall(Running& program, const InvokeRequest& request, pid_t first_pid);
  std::optional<code::Err> Replay(const CallInfo& caller, const std::string& contract,
                                  const std::string& method,
                                  const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args,
                                  bool query, sdk::Response* response);
  // Recorded: keeps what a nested call of a checked call answered.
  void Recorded(const CallInfo& caller, const std::string& contract, const std::string& method,
                const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args, bool query,
                const code::Err& err, const sdk::Response& response);
  void PingTwin(Running& program);
  void LogTwinLines(Running& program, ChildProcess& child);
  void StopTwin(Running& program);
  // Load: balances and the ledger's head from the store.
  code::Err Load() TARVIK_REQUIRES(mu_);

  std::unique_ptr<StateStore> store_;
  std::unique_ptr<NodeService> service_;
  std::unique_ptr<NodeServer> server_;
  std::unique_ptr<Invoker> invoker_;
  std::vector<std::unique_ptr<Running>> programs_;
  // Lines from threads (the pingers, restarts, calls) go out whole.
  sync::Mutex log_mu_;
  std::ostream* log_ TARVIK_PT_GUARDED_BY(log_mu_) = nullptr;

  sync::Mutex call_mu_;  // one top-level call at a time
  std::thread watcher_;  // with DevNodeOptions::watch

  mutable sync::Mutex mu_;
  std::map<std::string, code::BigInt> balances_ TARVIK_GUARDED_BY(mu_);
  // The contracts of each running call's chain, outermost first.
  std::map<int64_t, std::vector<std::string>> chains_ TARVIK_GUARDED_BY(mu_);
  std::optional<sdk::Block> last_block_ TARVIK_GUARDED_BY(mu_);
  int64_t height_ TARVIK_GUARDED_BY(mu_) = 0;
  int64_t next_tx_ TARVIK_GUARDED_BY(mu_) = 1;  // the next call's transaction number
  // The transaction each committed top-level call was recorded as.
  std::map<int64_t, std::string> committed_ TARVIK_GUARDED_BY(mu_);

  DevNodeOptions options_;
  std::chrono::milliseconds call_timeout_{0};
  std::atomic<bool> stopping_{false};
  sync::Mutex stop_mu_;
  sync::CondVar stop_cv_;  // stopping_ was set
  TraceBook traces_;
  std::unique_ptr<Twins> twins_;
};

}  // namespace tarvik::devnode
