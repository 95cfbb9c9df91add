// NodeService: the node's side of the protocol, the one implementation used
// by the tests and by the devnode program.
//
// It serves all 15 methods of the Syscall gRPC service over a StateStore
// (devnode/store/state_store.h). Every call the node starts is registered under
// its context id with its CallArgs and the key space ("contract") its state
// lives in:
//
//   NodeService node;                         // in-memory state of its own
//   int64_t id = node.NewCtxid();             // unpredictable, never repeated
//   node.RegisterCall(id, args, "points");
//   ... NativeCode.Call(id) on the program ...
//   std::optional<sdk::Response> out = node.WaitOutput(id, 5s);
//
// Transactions: the writes and deletes of one call are buffered in its
// CallLayer (devnode/store/call_layer.h); the call's reads and ranges see them on
// top of the committed state. They are committed, in one Batch with
// whatever the owner's commit handler adds (SetCommitHandler), when its
// SetOutput reports a successful status (below code::StatusErrorThreshold,
// 400), and dropped otherwise. The output is kept only once the commit has
// succeeded: a commit that fails makes the call's output a status 500 that
// says so, and SetOutput answers the program with the failure. An absent key answers GetObject with
// NotFound. NewIterator answers at most `cap` items with start <= key < limit in byte order (an
// empty limit is no bound). A system call for a context id that was never registered is refused
// with FailedPrecondition unless AllowUnregisteredCalls(true) (then it runs in key space "" with
// empty CallArgs).
//
// A failure of the store answers the system call that met it with its
// code (Unavailable when the store was busy, Internal otherwise), and what
// a handler throws with Internal: never gRPC's Unknown, which a contract
// could not tell from an absent key.
//
// Who may act for a call: the context id is the only thing a system call
// shows, and the Syscall port is open to every local process, so ids are
// drawn from a keyed permutation of 63-bit numbers (not guessable from the
// ones a program has seen, never repeated), and a call accepts system calls
// only while it runs: from its registration until its output (SetOutput is
// its last), and never after it is forgotten. A call registered with the
// process id of the program it was given to takes system calls only over
// connections that process holds (PeerCheck, devnode/core/peer_check.h):
// the peer address is looked up as a socket of this machine, so another
// local process that learns the id is refused with PermissionDenied. A
// program's system calls of one call may arrive over more than one of its
// connections; each is checked once and then known while it lasts. A bound
// call is served only when the check says the sender is its program: where
// the peer cannot be told (not TCP, /proc unreadable or the node out of file
// descriptors), the system call is refused with Unavailable and a message
// that says why. A call registered without a process id (tests playing the
// program) takes system calls from anyone.
//
// Nested calls: a nested call keeps its caller's record alive while it
// runs (it reads through, and hands its writes and transfers to, the
// caller's layer). When the caller is forgotten or reports its output, its
// nested calls end with it: their later system calls are refused and their
// writes and transfers dropped.
//
// Every request passes the node's SyscallScript first
// (devnode/core/syscall_script.h): tests script failures, delays and holds
// per method there, and may turn on the record of requests (off by default,
// so a long-running node keeps none). Ledger records (QueryTx, QueryBlock)
// are added with AddTransaction/AddBlock to its Ledger; ContractCall,
// CrossContractQuery and Transfer go to handlers that the owner plugs in
// (ContractCall and CrossContractQuery answer Unimplemented without one;
// Transfer succeeds and is recorded).
//
// The node does not own a StateStore it is given. Thread-safe: gRPC runs
// handlers on many threads. No lock is held while a handler waits (delay,
// hold) or calls a plugged-in handler, so a handler may start a nested call
// on the same node.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract_service.grpc.pb.h"
#include "devnode/core/ledger.h"
#include "devnode/core/peer_check.h"
#include "devnode/core/syscall_script.h"
#include "devnode/node/ctxid_source.h"
#include "devnode/store/state_store.h"
#include "devnode/store/transfer.h"
#include "sync/mutex.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

namespace sdk = ::tarvik::contract::sdk;

struct RecordedEvent {
  std::string name;
  std::string body;
};

// CallInfo: what a plugged-in handler learns about the calling call.
struct CallInfo {
  int64_t ctxid = 0;
  std::string contract;  // key space of the calling call
  sdk::CallArgs args;
};

// SyscallSeen: one answered system call of a registered call, as an
// observer sees it. The pointers are valid during the observer's call only;
// `response` is null where the answer carries nothing to look at.
struct SyscallSeen {
  int64_t ctxid = 0;
  std::string_view method;
  const google::protobuf::MessageLite* request = nullptr;
  const google::protobuf::MessageLite* response = nullptr;
  const grpc::Status* status = nullptr;
  std::chrono::steady_clock::duration took{};
};

class NodeService final : public contract::svc::Syscall::Service {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kAlways = SyscallScript::kAlways;

  // NodeService: over `store`, which must outlive it; with no store, over an
  // in-memory store of its own. `proc`: where the proc file system the peer
  // check reads is mounted (tests give one it cannot read).
  explicit NodeService(StateStore* store = nullptr, std::string proc = "/proc");
  ~NodeService() override;

  StateStore& state() { return *store_; }

  // ---- Calls
  // NewCtxid: a positive context id not handed out before by this object,
  // not predictable from earlier ones.
  int64_t NewCtxid();
  // RegisterCall: makes `args` the CallArgs of `ctxid`, its state in key
  // space `contract`; forgets an earlier call with that id. A nested call
  // names its caller in `parent_ctxid`: it reads through the caller's
  // pending writes, and when it succeeds its writes join the caller's, to
  // be applied only with the caller's own success. A `read_only` call's
  // writes are dropped however it ends. False (and nothing registered) when
  // `parent_ctxid` names no running call: a nested call whose caller is
  // gone has no transaction to belong to. `program`: the process the call is
  // given to, the only one whose connections may make its system calls (0:
  // any, for callers that play the program themselves). A nested call is
  // bound to its own program, not its caller's.
  bool RegisterCall(int64_t ctxid, sdk::CallArgs args, std::string contract = "",
                    int64_t parent_ctxid = 0, bool read_only = false, pid_t program = 0);
  // RegisterDiscardedCall: a top-level call whose effects are discarded
  // however it ends: it reads `base` in place of the committed state (the
  // call keeps it alive), its writes and transfers are dropped, and its
  // output is kept without any commit (the commit handler does not see it).
  // Otherwise it is served as any call bound to `program`.
  void RegisterDiscardedCall(int64_t ctxid, sdk::CallArgs args, std::string contract, pid_t program,
                             std::shared_ptr<StateStore> base);
  // Calls: how many calls are registered (a long-running node keeps none
  // of the calls it has finished).
  size_t Calls() const;
  // Syscalls: how many system calls `ctxid` has made so far.
  size_t Syscalls(int64_t ctxid) const;
  // ForgetCall: drops everything kept for `ctxid` (uncommitted writes too)
  // and ends its nested calls.
  void ForgetCall(int64_t ctxid);
  // Output: the last SetOutput response received for `ctxid`.
  std::optional<sdk::Response> Output(int64_t ctxid) const;
  // WaitOutput: waits up to `timeout` for an output for `ctxid`.
  std::optional<sdk::Response> WaitOutput(int64_t ctxid, std::chrono::milliseconds timeout) const;
  std::vector<std::string> Logs(int64_t ctxid) const;
  std::vector<RecordedEvent> Events(int64_t ctxid) const;
  // Transfers: the Transfer requests of `ctxid` as its program made them,
  // refused ones too (what moved is in the call's layer).
  std::vector<RecordedTransfer> Transfers(int64_t ctxid) const;
  void AllowUnregisteredCalls(bool allow);
  // AddListener / RemoveListener: where the node is served ("127.0.0.1",
  // port), so that a peer is matched with its connection to the node
  // (NodeServer tells them).
  void AddListener(std::string_view host, int port) { peers_.AddListener(host, port); }
  void RemoveListener(int port) { peers_.RemoveListener(port); }

  // ---- Records and scripting: the node's SyscallScript
  // (devnode/core/syscall_script.h), whose methods these pass on to.
  // SetRecording: whether requests are kept for Requests() (off by default).
  void SetRecording(bool record) { script_.SetRecording(record); }
  std::vector<RecordedRequest> Requests() const { return script_.Requests(); }
  std::vector<RecordedRequest> RequestsOf(int64_t ctxid) const { return script_.RequestsOf(ctxid); }
  void ClearRequests() { script_.ClearRequests(); }
  void FailNext(std::string_view method, code::RpcCode code, std::string message, int times = 1) {
    script_.FailNext(method, code, std::move(message), times);
  }
  void SetDelay(std::string_view method, std::chrono::milliseconds delay) {
    script_.SetDelay(method, delay);
  }
  void Hold(std::string_view method) { script_.Hold(method); }
  void Release(std::string_view method) { script_.Release(method); }
  void ReleaseAll() { script_.ReleaseAll(); }
  bool WaitHeld(std::string_view method, size_t count, std::chrono::milliseconds timeout) const {
    return script_.WaitHeld(method, count, timeout);
  }
  // ClearScript: no more failures, delays or holds (held requests go on).
  void ClearScript() { script_.Clear(); }

  // ---- Ledger and hooks
  code::Err AddTransaction(const sdk::Transaction& tx) { return ledger_.AddTransaction(tx); }
  code::Err AddBlock(const sdk::Block& block) { return ledger_.AddBlock(block); }
  code::Result<std::optional<sdk::Transaction>> FindTransaction(std::string_view txid) const {
    return ledger_.FindTransaction(txid);
  }
  code::Result<std::optional<sdk::Block>> FindBlock(std::string_view blockid) const {
    return ledger_.FindBlock(blockid);
  }
  // The plugged-in handlers answer success, or the failure to answer the
  // system call with: a failed remote call (code::Err::FromRpc), whose code
  // and message the program gets as they are.
  using ContractCallHandler = std::function<code::Err(
      const CallInfo& caller, const sdk::ContractCallRequest& request, sdk::Response* response)>;
  using CrossQueryHandler =
      std::function<code::Err(const CallInfo& caller, const sdk::CrossContractQueryRequest& request,
                              sdk::Response* response)>;
  // TransferHandler: checks a transfer against `pending`, the transfers not
  // yet committed anywhere in the caller's top-level call (its own, its
  // caller's, its nested calls'), and answers what moved. The node keeps that
  // in the call's record, where it follows the call's writes: it joins the
  // caller's when a nested call succeeds, is dropped when a call fails, and
  // reaches the commit handler with the top-level call's writes. Transfers
  // are served one at a time (the check and the record of what moved go
  // together), so the handler must not make a transfer on this node.
  using TransferHandler = std::function<code::Result<RecordedTransfer>(
      const CallInfo& caller, const sdk::TransferRequest& request,
      const std::vector<RecordedTransfer>& pending)>;
  // CommitHandler: saves what a top-level call changed: `batch` holds its
  // writes and `transfers` what its transfers moved, its nested calls' among
  // them (none of either when `output` reports a failure); the handler adds
  // its own changes and commits it all at once. It runs under the node's lock, so
  // that a call given up meanwhile commits nothing, and must not call back
  // into the node. Without one, the node commits `batch` as it is.
  using CommitHandler =
      std::function<code::Err(const CallInfo& call, const sdk::Response& output,
                              const std::vector<RecordedTransfer>& transfers, Batch& batch)>;
  void SetCommitHandler(CommitHandler handler);
  void SetContractCallHandler(ContractCallHandler handler);
  void SetCrossQueryHandler(CrossQueryHandler handler);
  void SetTransferHandler(TransferHandler handler);
  // SetSyscallObserver: `observer` sees each system call served through a
  // call's context id once it is answered (failures too), on the thread
  // that served it, with no lock held. Set it before calls are served.
  using SyscallObserver = std::function<void(const SyscallSeen&)>;
  void SetSyscallObserver(SyscallObserver observer);

  // ---- Syscall
  grpc::Status PutObject(grpc::ServerContext*, const sdk::PutRequest*, sdk::PutResponse*) override;
  grpc::Status GetObject(grpc::ServerContext*, const sdk::GetRequest*, sdk::GetResponse*) override;
  grpc::Status DeleteObject(grpc::ServerContext*, const sdk::DeleteRequest*,
                            sdk::DeleteResponse*) override;
  grpc::Status NewIterator(grpc::ServerContext*, const sdk::IteratorRequest*,
                           sdk::IteratorResponse*) override;
  grpc::Status QueryTx(grpc::ServerContext*, const sdk::QueryTxRequest*,
                       sdk::QueryTxResponse*) override;
  grpc::Status QueryBlock(grpc::ServerContext*, const sdk::QueryBlockRequest*,
                          sdk::QueryBlockResponse*) override;
  grpc::Status Transfer(grpc::ServerContext*, const sdk::TransferRequest*,
                        sdk::TransferResponse*) override;
  grpc::Status ContractCall(grpc::ServerContext*, const sdk::ContractCallRequest*,
                            sdk::ContractCallResponse*) override;
  grpc::Status CrossContractQuery(grpc::ServerContext*, const sdk::CrossContractQueryRequest*,
                                  sdk::CrossContractQueryResponse*) override;
  grpc::Status GetAccountAddresses(grpc::ServerContext*, const sdk::GetAccountAddressesRequest*,
                                   sdk::GetAccountAddressesResponse*) override;
  grpc::Status Ping(grpc::ServerContext*, const sdk::PingRequest*, sdk::PingResponse*) override;
  grpc::Status PostLog(grpc::ServerContext*, const sdk::PostLogRequest*,
                       sdk::PostLogResponse*) override;
  grpc::Status GetCallArgs(grpc::ServerContext*, const sdk::GetCallArgsRequest*,
                           sdk::CallArgs*) override;
  grpc::Status SetOutput(grpc::ServerContext*, const sdk::SetOutputRequest*,
                         sdk::SetOutputResponse*) override;
  grpc::Status EmitEvent(grpc::ServerContext*, const sdk::EmitEventRequest*,
                         sdk::EmitEventResponse*) override;

 private:
  struct Call;
  // Answer: what a request's handler gives Serve, which runs it under the
  // lock: the status to answer with, or the work that must run once the lock
  // is let go of (a plugged-in handler, which may start a nested call on
  // this node) and whose status is the answer.
  struct Answer {
    // Implicit, so that a handler with nothing left for after the lock
    // returns its status as it is.
    Answer(grpc::Status answer) : status(std::move(answer)) {}
    static Answer AfterUnlock(std::function<grpc::Status()> work) {
      Answer answer(grpc::Status::OK);
      answer.after_unlock = std::move(work);
      return answer;
    }
    grpc::Status status;
    std::function<grpc::Status()> after_unlock;
  };
  // Admit: counts the request against its call and passes it through the
  // script; answers the scripted failure to give instead of serving, or ok.
  grpc::Status Admit(std::string_view method, int64_t ctxid,
                     const google::protobuf::MessageLite& request) TARVIK_EXCLUDES(mu_);
  // Serve: admits `request`, then under the lock finds its call and answers
  // serve(call), an Answer; a request of an unknown call is refused. The
  // work an answer leaves for after the lock runs with no lock held; what it
  // throws is answered as what `serve` throws is.
  // The observer, when one is set, sees the answer; `response` is what it
  // may look at.
  // A request from a process that does not run its call is refused before
  // it counts, is scripted or is observed: it is none of the call's.
  template <typename Request, typename Fn>
  grpc::Status Serve(grpc::ServerContext* context, std::string_view method, const Request& request,
                     Fn serve) {
    return Serve(context, method, request, nullptr, serve);
  }
  template <typename Request, typename Fn>
  grpc::Status Serve(grpc::ServerContext* context, std::string_view method, const Request& request,
                     const google::protobuf::MessageLite* response, Fn serve) TARVIK_EXCLUDES(mu_);
  // FromProgram: ok when `context`'s peer may act for `ctxid`: for a call
  // bound to no process, for an unknown call (refused later as such), and
  // for a peer the check finds to be the call's program; otherwise the
  // refusal to answer. `*program` is the process checked.
  grpc::Status FromProgram(grpc::ServerContext* context, int64_t ctxid, pid_t* program)
      TARVIK_EXCLUDES(mu_);
  // FindCall: the registered call of `ctxid` (made when unregistered calls
  // are allowed), or null.
  Call* FindCall(int64_t ctxid) TARVIK_REQUIRES(mu_);
  // ForgetLocked: forgets `ctxid` and every call nested in it.
  void ForgetLocked(int64_t ctxid) TARVIK_REQUIRES(mu_);
  CallInfo InfoOf(int64_t ctxid, const Call& call) const;
  // PendingTransfers: the transfers not yet committed in the top-level call
  // that `call` belongs to: its own, and every call's nested in it.
  std::vector<RecordedTransfer> PendingTransfers(const Call& call) const TARVIK_REQUIRES(mu_);
  // Running: ok while `call` is the running call registered as `ctxid`;
  // otherwise the refusal of a system call made for it.
  grpc::Status Running(int64_t ctxid, const Call& call) const TARVIK_REQUIRES(mu_);

  std::unique_ptr<StateStore> own_store_;
  StateStore* store_;
  SyscallScript script_;
  Ledger ledger_;
  PeerCheck peers_;

  // mu_ guards the members below and every Call's fields: a Call is
  // reached through calls_, or by a handler that Serve runs under mu_.
  // Held across a transfer's check and the record of what it moved, so that
  // no other transfer is checked in between. Taken before mu_.
  sync::Mutex transfer_mu_;
  mutable sync::Mutex mu_;
  mutable sync::CondVar changed_;  // an output arrived
  CtxidSource ctxids_ TARVIK_GUARDED_BY(mu_);
  bool allow_unregistered_ TARVIK_GUARDED_BY(mu_) = false;
  std::map<int64_t, std::shared_ptr<Call>> calls_ TARVIK_GUARDED_BY(mu_);
  ContractCallHandler contract_call_ TARVIK_GUARDED_BY(mu_);
  CrossQueryHandler cross_query_ TARVIK_GUARDED_BY(mu_);
  TransferHandler transfer_ TARVIK_GUARDED_BY(mu_);
  CommitHandler commit_ TARVIK_GUARDED_BY(mu_);
  SyscallObserver observer_ TARVIK_GUARDED_BY(mu_);  // set before calls are served
};

}  // namespace tarvik::devnode
