// NodeService: the node's side of the protocol, the one implementation used
// by the tests and by the devnode program.
//
// It serves all 15 methods of the Syscall gRPC service over a StateStore
// (devnode/state_store.h). Every call the node starts is registered under
// its context id with its CallArgs and the key space ("contract") its state
// lives in:
//
//   NodeService node;                         // in-memory state of its own
//   int64_t id = node.NewCtxid();
//   node.RegisterCall(id, args, "points");
//   ... NativeCode.Call(id) on the program ...
//   std::optional<sdk::Response> out = node.WaitOutput(id, 5s);
//
// Transactions: the writes and deletes of one call are buffered in a
// CallView; the call's reads and ranges see them on top of the committed
// state. They are applied at once when its SetOutput reports a status below
// 400, and dropped otherwise. An absent key answers GetObject with NotFound.
// NewIterator answers at most `cap` items with start <= key < limit in byte
// order (an empty limit is no bound). A system call for a context id that
// was never registered is refused with FailedPrecondition unless
// AllowUnregisteredCalls(true) (then it runs in key space "" with empty
// CallArgs).
//
// For tests it records every request in arrival order, and lets a test
// script failures, delays and holds per method (see Scripting). Ledger
// records (QueryTx, QueryBlock) are added with AddTransaction/AddBlock;
// ContractCall, CrossContractQuery and Transfer go to handlers that the
// owner plugs in (ContractCall and CrossContractQuery answer Unimplemented
// without one; Transfer succeeds and is recorded).
//
// Thread-safe: gRPC runs handlers on many threads. No lock is held while a
// handler waits (delay, hold) or calls a plugged-in handler, so a handler
// may start a nested call on the same node.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code/err.h"
#include "contract_service.grpc.pb.h"
#include "devnode/state_store.h"

namespace tarvik::devnode {

namespace sdk = ::tarvik::contract::sdk;

// RecordedRequest: one Syscall request as it arrived.
struct RecordedRequest {
  std::string method;   // "GetObject", ...
  int64_t ctxid = 0;    // header.ctxid; 0 for Ping
  std::string request;  // the request message, serialized
};

struct RecordedEvent {
  std::string name;
  std::string body;
};

struct RecordedTransfer {
  std::string from;
  std::string to;
  std::string amount;
};

// CallInfo: what a plugged-in handler learns about the calling call.
struct CallInfo {
  int64_t ctxid = 0;
  std::string contract;  // key space of the calling call
  sdk::CallArgs args;
};

// HandlerResult: a plugged-in handler's answer: ok, or a failure status.
struct HandlerResult {
  code::RpcCode code = code::RpcCode::kOk;
  std::string message;
};

class NodeService final : public contract::svc::Syscall::Service {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kAlways = -1;

  // NodeService: over `store`, which must outlive it; with no store, over an
  // in-memory store of its own.
  explicit NodeService(StateStore* store = nullptr);
  ~NodeService() override;

  StateStore& state() { return *store_; }

  // ---- Calls
  // NewCtxid: a context id not handed out before by this object (1, 2, ...).
  int64_t NewCtxid();
  // RegisterCall: makes `args` the CallArgs of `ctxid`, its state in key
  // space `contract`; forgets an earlier call with that id. A nested call
  // names its caller in `parent_ctxid`: it reads through the caller's
  // pending writes, and when it succeeds its writes join the caller's, to
  // be applied only with the caller's own success. A `read_only` call's
  // writes are dropped however it ends.
  void RegisterCall(int64_t ctxid, sdk::CallArgs args, std::string contract = "",
                    int64_t parent_ctxid = 0, bool read_only = false);
  // Syscalls: how many system calls `ctxid` has made so far.
  size_t Syscalls(int64_t ctxid) const;
  // ForgetCall: drops everything kept for `ctxid` (uncommitted writes too).
  void ForgetCall(int64_t ctxid);
  // Output: the last SetOutput response received for `ctxid`.
  std::optional<sdk::Response> Output(int64_t ctxid) const;
  // WaitOutput: waits up to `timeout` for an output for `ctxid`.
  std::optional<sdk::Response> WaitOutput(int64_t ctxid, std::chrono::milliseconds timeout) const;
  std::vector<std::string> Logs(int64_t ctxid) const;
  std::vector<RecordedEvent> Events(int64_t ctxid) const;
  std::vector<RecordedTransfer> Transfers(int64_t ctxid) const;
  void AllowUnregisteredCalls(bool allow);

  // ---- Records
  // SetRecording: whether requests are kept for Requests() (on by default;
  // a long-running node turns it off).
  void SetRecording(bool record);
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsOf(int64_t ctxid) const;
  void ClearRequests();

  // ---- Scripting (per method name, e.g. "GetObject")
  // FailNext: the next `times` requests of `method` (kAlways: all) answer
  // `code` and `message` instead of running. Recorded all the same.
  void FailNext(std::string_view method, code::RpcCode code, std::string message, int times = 1);
  // SetDelay: every request of `method` waits `delay` before it is served.
  void SetDelay(std::string_view method, std::chrono::milliseconds delay);
  // Hold: requests of `method` wait until Release (or ReleaseAll).
  void Hold(std::string_view method);
  void Release(std::string_view method);
  void ReleaseAll();
  // WaitHeld: waits up to `timeout` until `count` requests of `method` are
  // being held.
  bool WaitHeld(std::string_view method, size_t count, std::chrono::milliseconds timeout) const;
  // ClearScript: no more failures, delays or holds (held requests go on).
  void ClearScript();

  // ---- Ledger and hooks
  void AddTransaction(sdk::Transaction tx);
  void AddBlock(sdk::Block block);
  std::optional<sdk::Transaction> FindTransaction(std::string_view txid) const;
  std::optional<sdk::Block> FindBlock(std::string_view blockid) const;
  using ContractCallHandler = std::function<HandlerResult(
      const CallInfo& caller, const sdk::ContractCallRequest& request, sdk::Response* response)>;
  using CrossQueryHandler = std::function<HandlerResult(
      const CallInfo& caller, const sdk::CrossContractQueryRequest& request,
      sdk::Response* response)>;
  using TransferHandler =
      std::function<HandlerResult(const CallInfo& caller, const sdk::TransferRequest& request)>;
  void SetContractCallHandler(ContractCallHandler handler);
  void SetCrossQueryHandler(CrossQueryHandler handler);
  void SetTransferHandler(TransferHandler handler);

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
  class LayerStore;
  struct Script;
  // Admit: records the request, applies the method's script (hold, delay,
  // failure) and answers a status to give instead of serving, or ok.
  grpc::Status Admit(std::string_view method, int64_t ctxid,
                     const google::protobuf::MessageLite& request);
  // FindCall: the registered call of `ctxid` (made when unregistered calls
  // are allowed), or null. Requires mu_.
  Call* FindCall(int64_t ctxid);
  grpc::Status Unknown(int64_t ctxid) const;
  CallInfo InfoOf(int64_t ctxid);

  std::unique_ptr<StateStore> own_store_;
  StateStore* store_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  int64_t next_ctxid_ = 1;
  bool allow_unregistered_ = false;
  bool recording_ = true;
  std::map<int64_t, std::unique_ptr<Call>> calls_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, Script, std::less<>> scripts_;
  std::map<std::string, size_t, std::less<>> held_count_;
  std::map<std::string, sdk::Transaction, std::less<>> txs_;
  std::map<std::string, sdk::Block, std::less<>> blocks_;
  ContractCallHandler contract_call_;
  CrossQueryHandler cross_query_;
  TransferHandler transfer_;
};

}  // namespace tarvik::devnode
