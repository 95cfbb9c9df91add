// Invoker: runs methods of contract programs the way a chain runs the
// transactions of a block.
//
//   Invoker invoker(node);
//   InvokeResult r = invoker.Invoke({port, "points"}, {"transfer", {{"to", "bob"}}, "alice"});
//   if (r.err.ok()) Use(r.response.status(), r.response.body());
//
// Invoke picks a fresh context id, registers the call's CallArgs with the
// node, calls NativeCode.Call and answers the output the program reported
// (with the call's logs, events and transfers); then the node forgets the
// call.
//
// Calls of one program run one at a time, in arrival order (a ticket queue
// per program). A contract releases its lock before it reports its output,
// so two overlapping calls could otherwise both read state before the first
// one's writes are applied, and the second would write back a stale value.
//
// Nested calls (ContractCall, CrossContractQuery reaching another program)
// belong to their caller's call: a handler that runs one passes
// Turn::kNested, which does not queue, so a call never waits for a turn its
// own caller holds. A different program nested inside a call takes that
// program's turn as usual. Programs are told apart by port.
//
// Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devnode/core/native_code_client.h"
#include "devnode/node/node_service.h"
#include "sync/mutex.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

// Program: where a contract program serves NativeCode, and the key space of
// its state in the node.
struct Program {
  int port = 0;
  std::string contract;
  // The program's process: only its connections may make the system calls
  // of its calls (0: any connection, see NodeService::RegisterCall).
  pid_t pid = 0;
};

// InvokeRequest: one invocation's CallArgs.
struct InvokeRequest {
  std::string method;
  std::vector<std::pair<std::string, std::string>> args;  // in order; keys may repeat
  std::string initiator;
  std::vector<std::string> auth_require;
  std::string transfer_amount;
  int64_t ctxid = 0;         // 0: the node picks one
  int64_t parent_ctxid = 0;  // a nested call's caller (see NodeService::RegisterCall)
  bool read_only = false;    // a query: its writes never count
  // How long to wait for the program's answer; 0: no limit. A call that
  // runs out answers DeadlineExceeded, and the node forgets it, so that
  // nothing it does later counts.
  std::chrono::milliseconds timeout{0};
};

// InvokeResult: `err` is a failed NativeCode.Call, or "no output" when the
// program answered without reporting one; otherwise `response` holds the
// reported output. A program may report its output and then fail to answer
// the Call (it dies, it hangs): `err` is failed and `reported` says that
// `response` holds the output all the same.
struct InvokeResult {
  code::Err err;
  int64_t ctxid = 0;
  bool reported = false;
  sdk::Response response;
  size_t syscalls = 0;
  std::vector<std::string> logs;
  std::vector<RecordedEvent> events;
  std::vector<RecordedTransfer> transfers;
};

class Invoker {
 public:
  enum class Turn { kQueued, kNested };

  explicit Invoker(NodeService& node);
  ~Invoker();

  InvokeResult Invoke(const Program& program, const InvokeRequest& request,
                      Turn turn = Turn::kQueued);

  // Client: the NativeCode client of the program on `port` (made once).
  NativeCodeClient& Client(int port);

 private:
  struct Queue;
  Queue& QueueOf(int port);

  NodeService& node_;
  sync::Mutex mu_;
  // Made once per port and kept for the invoker's life: a reference handed
  // out stays valid without the lock.
  std::map<int, std::unique_ptr<Queue>> queues_ TARVIK_GUARDED_BY(mu_);
  std::map<int, std::unique_ptr<NativeCodeClient>> clients_ TARVIK_GUARDED_BY(mu_);
};

// MakeCallArgs: the CallArgs message of `request`.
sdk::CallArgs MakeCallArgs(const InvokeRequest& request);

}  // namespace tarvik::devnode
