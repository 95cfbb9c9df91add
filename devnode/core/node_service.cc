/*
 * Serves the requests that contract programs send to their node, each tied by a context id to a
 * registered call. A request first passes Admit, which records it and applies any scripted hold,
 * delay or failure, and is then served under mu_, which guards the calls, scripts and records.
 * Writes gather in the call's views until SetOutput: success hands them to the parent call or the
 * committed store, and failure drops them. Handlers for transfers, contract calls and cross
 * queries run with mu_ released, so they can come back into the service.
 */
#include "devnode/core/node_service.h"

#include <thread>
#include <utility>

namespace tarvik::devnode {

// LayerStore: a call's parent seen as a StateStore, so that a nested call's
// view stacks on its caller's pending writes and, when it succeeds, hands its
// writes to the caller instead of to the committed state.
class NodeService::LayerStore : public StateStore {
 public:
  // The parent must outlive this layer, which uses the reference for reads and for the commit.
  // Nested calls therefore have to be forgotten before the call that made them.
  explicit LayerStore(Call& parent) : parent_(parent) {}
  std::optional<std::string> Get(std::string_view contract, std::string_view key) override;
  std::vector<Item> Range(std::string_view contract, std::string_view start, std::string_view limit,
                          size_t cap) override;
  void Apply(std::string_view contract, const WriteSet& writes) override;
  // Answers an empty list whatever spaces the parent has views of, so a layer cannot be used to
  // enumerate contracts.
  std::vector<std::string> Contracts() override { return {}; }

 private:
  Call& parent_;
};

// The state of one call, guarded by the service's mu_. It stays after SetOutput, so that output,
// logs, events and transfers can still be read, until the id is forgotten or registered again.
struct NodeService::Call {
  Call(StateStore& committed, sdk::CallArgs call_args, std::string space, Call* parent_call,
       bool query)
      : args(std::move(call_args)),
        contract(std::move(space)),
        parent(parent_call),
        read_only(query),
        store(&committed) {
    // A nested call reads from and commits into its parent instead of the committed state. Deeper
    // nesting stacks one layer on another, so writes climb one level with each successful output.
    if (parent != nullptr) {
      layer = std::make_unique<LayerStore>(*parent);
      store = layer.get();
    }
  }
  // View: the call's pending writes to the key space `space`, made on first
  // use (a call writes its own space; nested calls it made may add others).
  CallView& View(std::string_view space) {
    // The lookup takes a string_view as it is, thanks to the map's transparent comparison; a
    // string is built just when a view has to be made. The new view lies over `store`, so what
    // this call has not written is looked for in the parent or the committed state.
    auto it = views.find(space);
    if (it == views.end()) {
      it = views.emplace(std::string(space), std::make_unique<CallView>(*store, std::string(space)))
               .first;
    }
    return *it->second;
  }
  CallView& Own() { return View(contract); }
  // Finish: hands the pending writes on (to the caller, or to the committed
  // state for a top-level call) when the call succeeded and may write;
  // otherwise drops them.
  void Finish(bool succeeded) {
    if (succeeded && !read_only) {
      // For a nested call the writes land in the parent's map of views, not in this one, so the
      // map does not change while it is walked.
      for (auto& [space, view] : views) view->Commit();
    }
    // Cleared after a success too, so a second Finish cannot hand the same writes on twice. A
    // request that comes later starts from a new view.
    views.clear();
  }

  sdk::CallArgs args;
  std::string contract;
  Call* parent;  // the call whose nested call this is, or null
  // Writes of a read-only call are accepted and visible to its own reads; Finish is where they are
  // dropped.
  bool read_only;
  std::unique_ptr<LayerStore> layer;
  StateStore* store;  // the committed state, or the parent's layer
  std::map<std::string, std::unique_ptr<CallView>, std::less<>> views;
  // Counted in Admit, so a request that a script then fails is included.
  size_t syscalls = 0;
  std::optional<sdk::Response> output;
  std::vector<std::string> logs;
  std::vector<RecordedEvent> events;
  std::vector<RecordedTransfer> transfers;
};

std::optional<std::string> NodeService::LayerStore::Get(std::string_view contract,
                                                        std::string_view key) {
  // Going through the parent's view shows a nested call its caller's uncommitted writes and
  // deletions. The view is made when the parent has none for this space, so even a read can change
  // the parent's map and needs mu_ held.
  return parent_.View(contract).Get(key);
}

std::vector<Item> NodeService::LayerStore::Range(std::string_view contract, std::string_view start,
                                                 std::string_view limit, size_t cap) {
  return parent_.View(contract).Range(start, limit, cap);
}

void NodeService::LayerStore::Apply(std::string_view contract, const WriteSet& writes) {
  CallView& view = parent_.View(contract);
  // An entry without a value is a deletion and has to be passed on as one. If a nested call
  // deletes a key that the committed state holds, the parent's view must remember that, or the
  // parent would go on reading the old value.
  for (const auto& [key, value] : writes) {
    if (value) {
      view.Put(key, *value);
    } else {
      view.Delete(key);
    }
  }
}

// What a test has asked of one method. The parts are independent and combine: a request is first
// held, then delayed, then failed.
struct NodeService::Script {
  int fail_times = 0;  // kAlways: every request
  code::RpcCode fail_code = code::RpcCode::kOk;
  std::string fail_message;
  std::chrono::milliseconds delay{0};
  bool held = false;
};

namespace {

grpc::Status ToStatus(code::RpcCode code, const std::string& message) {
  // The cast passes the number through unchanged, so RpcCode has to keep gRPC's numbering.
  return grpc::Status(static_cast<grpc::StatusCode>(code), message);
}

grpc::Status ToStatus(const HandlerResult& r) { return ToStatus(r.code, r.message); }

}  // namespace

// Without a store the service makes and owns one in memory. A store that is passed in stays the
// caller's and must outlive the service.
NodeService::NodeService(StateStore* store) {
  if (store == nullptr) {
    own_store_ = NewMemoryStore();
    store = own_store_.get();
  }
  store_ = store;
}

// A request held in Admit waits with no time limit, so the holds are lifted here.
NodeService::~NodeService() { ReleaseAll(); }

int64_t NodeService::NewCtxid() {
  std::lock_guard lock(mu_);
  return next_ctxid_++;
}

void NodeService::RegisterCall(int64_t ctxid, sdk::CallArgs args, std::string contract,
                               int64_t parent_ctxid, bool read_only) {
  std::lock_guard lock(mu_);
  Call* parent = nullptr;
  // 0 stands for no parent. A parent id that is not registered, or no longer is, also gives a
  // top-level call, whose writes then go straight to the committed state.
  if (parent_ctxid != 0) {
    auto it = calls_.find(parent_ctxid);
    if (it != calls_.end()) parent = it->second.get();
  }
  // Registering an id again replaces its record, together with its pending writes and output.
  calls_[ctxid] =
      std::make_unique<Call>(*store_, std::move(args), std::move(contract), parent, read_only);
}

size_t NodeService::Syscalls(int64_t ctxid) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(ctxid);
  return it == calls_.end() ? 0 : it->second->syscalls;
}

void NodeService::SetRecording(bool record) {
  std::lock_guard lock(mu_);
  // Governs the request list alone; syscalls, logs, events and transfers are kept either way.
  recording_ = record;
}

std::optional<sdk::Transaction> NodeService::FindTransaction(std::string_view txid) const {
  std::lock_guard lock(mu_);
  auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  return it->second;
}

std::optional<sdk::Block> NodeService::FindBlock(std::string_view blockid) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(blockid);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

void NodeService::ForgetCall(int64_t ctxid) {
  std::lock_guard lock(mu_);
  // Pending writes that no SetOutput has handed on go with the record.
  calls_.erase(ctxid);
}

std::optional<sdk::Response> NodeService::Output(int64_t ctxid) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(ctxid);
  if (it == calls_.end()) return std::nullopt;
  return it->second->output;
}

std::optional<sdk::Response> NodeService::WaitOutput(int64_t ctxid,
                                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  std::optional<sdk::Response> out;
  // changed_ also signals holds and releases, so a wake-up need not mean an output. The call is
  // looked up again each time because its id may be registered or forgotten during the wait; an id
  // that is unknown at first is therefore waited for, not refused.
  changed_.wait_for(lock, timeout, [&] {
    auto it = calls_.find(ctxid);
    if (it == calls_.end() || !it->second->output) return false;
    out = it->second->output;
    return true;
  });
  return out;
}

std::vector<std::string> NodeService::Logs(int64_t ctxid) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(ctxid);
  return it == calls_.end() ? std::vector<std::string>{} : it->second->logs;
}

std::vector<RecordedEvent> NodeService::Events(int64_t ctxid) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(ctxid);
  return it == calls_.end() ? std::vector<RecordedEvent>{} : it->second->events;
}

std::vector<RecordedTransfer> NodeService::Transfers(int64_t ctxid) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(ctxid);
  return it == calls_.end() ? std::vector<RecordedTransfer>{} : it->second->transfers;
}

void NodeService::AllowUnregisteredCalls(bool allow) {
  std::lock_guard lock(mu_);
  allow_unregistered_ = allow;
}

std::vector<RecordedRequest> NodeService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> NodeService::RequestsOf(int64_t ctxid) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.ctxid == ctxid) out.push_back(r);
  }
  return out;
}

void NodeService::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void NodeService::FailNext(std::string_view method, code::RpcCode code, std::string message,
                           int times) {
  std::lock_guard lock(mu_);
  // A delay or hold already set for the method stays. An earlier failure is replaced, including
  // what was left of its count.
  Script& s = scripts_[std::string(method)];
  s.fail_times = times;
  s.fail_code = code;
  s.fail_message = std::move(message);
}

void NodeService::SetDelay(std::string_view method, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  scripts_[std::string(method)].delay = delay;
}

void NodeService::Hold(std::string_view method) {
  std::lock_guard lock(mu_);
  scripts_[std::string(method)].held = true;
}

void NodeService::Release(std::string_view method) {
  std::lock_guard lock(mu_);
  // Found rather than indexed, so releasing a method that has no script does not create one.
  if (auto it = scripts_.find(method); it != scripts_.end()) it->second.held = false;
  changed_.notify_all();
}

void NodeService::ReleaseAll() {
  std::lock_guard lock(mu_);
  for (auto& [name, s] : scripts_) s.held = false;
  changed_.notify_all();
}

bool NodeService::WaitHeld(std::string_view method, size_t count,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The count is of requests waiting now, so it falls again after a release. The entry is made at
  // the first hold, which means that even a `count` of 0 is not met before the method has held a
  // request.
  return changed_.wait_for(lock, timeout, [&] {
    auto it = held_count_.find(method);
    return it != held_count_.end() && it->second >= count;
  });
}

void NodeService::ClearScript() {
  std::lock_guard lock(mu_);
  // Requests being held go on as well, since a method without a script counts as not held.
  scripts_.clear();
  changed_.notify_all();
}

void NodeService::AddTransaction(sdk::Transaction tx) {
  std::lock_guard lock(mu_);
  std::string id = tx.txid();
  // An earlier transaction with the same id is replaced. These records are shared by all calls and
  // are not part of any call's pending writes.
  txs_[id] = std::move(tx);
}

void NodeService::AddBlock(sdk::Block block) {
  std::lock_guard lock(mu_);
  std::string id = block.blockid();
  blocks_[id] = std::move(block);
}

void NodeService::SetContractCallHandler(ContractCallHandler handler) {
  std::lock_guard lock(mu_);
  contract_call_ = std::move(handler);
}

void NodeService::SetCrossQueryHandler(CrossQueryHandler handler) {
  std::lock_guard lock(mu_);
  cross_query_ = std::move(handler);
}

void NodeService::SetTransferHandler(TransferHandler handler) {
  std::lock_guard lock(mu_);
  transfer_ = std::move(handler);
}

grpc::Status NodeService::Admit(std::string_view method, int64_t ctxid,
                                const google::protobuf::MessageLite& request) {
  std::chrono::milliseconds delay{0};
  {
    std::unique_lock lock(mu_);
    // Recorded on arrival, before the script acts, so a test can see a request that is still held
    // or that is about to be failed.
    if (recording_) requests_.push_back({std::string(method), ctxid, request.SerializeAsString()});
    if (auto c = calls_.find(ctxid); c != calls_.end()) ++c->second->syscalls;
    // Looks the script up at each check, because ClearScript can remove it during the wait and
    // would leave a kept iterator dangling.
    auto held = [&] {
      auto it = scripts_.find(method);
      return it != scripts_.end() && it->second.held;
    };
    if (held()) {
      size_t& count = held_count_[std::string(method)];
      ++count;
      // Wakes WaitHeld. It needs mu_ to check the count, and the wait below releases that, so by
      // the time it answers this request is really waiting.
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held(); });
      --held_count_[std::string(method)];
    }
    // Read after the hold, so a delay set while the request was held still applies to it.
    if (auto it = scripts_.find(method); it != scripts_.end()) delay = it->second.delay;
  }
  // Slept without the lock, so a slow method does not stall the others.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lock(mu_);
  // Looked up afresh, as the script may have been changed or cleared during the sleep.
  auto it = scripts_.find(method);
  if (it == scripts_.end() || it->second.fail_times == 0) return grpc::Status::OK;
  Script& s = it->second;
  // With a count of 2, the next two requests fail and take it to 1 and then 0, and the third is
  // served. A negative count is never lowered and so fails every request.
  if (s.fail_times > 0) --s.fail_times;
  return ToStatus(s.fail_code, s.fail_message);
}

// The caller must hold mu_, and may use the pointer only while it does: ForgetCall or a new
// registration destroys the record.
NodeService::Call* NodeService::FindCall(int64_t ctxid) {
  auto it = calls_.find(ctxid);
  if (it != calls_.end()) return it->second.get();
  if (!allow_unregistered_) return nullptr;
  // A call made this way has no arguments and no parent, and it may write, so its successful
  // output commits straight to the store.
  auto made = std::make_unique<Call>(*store_, sdk::CallArgs(), std::string(), nullptr, false);
  Call* call = made.get();
  calls_[ctxid] = std::move(made);
  return call;
}

grpc::Status NodeService::Unknown(int64_t ctxid) const {
  // A code of its own, so a program can tell an unknown call from the NOT_FOUND of a missing key,
  // transaction or block.
  return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                      "no call with context id " + std::to_string(ctxid));
}

// The caller must hold mu_. The result is a copy, which a handler can go on using after the lock
// is released and even after the call is forgotten.
CallInfo NodeService::InfoOf(int64_t ctxid) {
  CallInfo info;
  info.ctxid = ctxid;
  if (Call* call = FindCall(ctxid)) {
    info.contract = call->contract;
    info.args = call->args;
  }
  return info;
}

// Each handler: admit (record and script), then serve under the lock.
#define TARVIK_ADMIT(method, ctxid, request)                                    \
  if (grpc::Status admitted = Admit(method, ctxid, *request); !admitted.ok()) { \
    return admitted;                                                            \
  }

grpc::Status NodeService::PutObject(grpc::ServerContext*, const sdk::PutRequest* request,
                                    sdk::PutResponse*) {
  int64_t id = request->header().ctxid();
  // Must come before the lock is taken: Admit locks mu_ itself and may wait or sleep.
  TARVIK_ADMIT("PutObject", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  // OK means that the write is pending, not committed; it can still be dropped when the call ends.
  call->Own().Put(request->key(), request->value());
  return grpc::Status::OK;
}

grpc::Status NodeService::GetObject(grpc::ServerContext*, const sdk::GetRequest* request,
                                    sdk::GetResponse* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("GetObject", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  std::optional<std::string> value = call->Own().Get(request->key());
  // Only an absent key is an error; a stored value of zero length is answered with success.
  if (!value) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no value for the key");
  response->set_value(std::move(*value));
  return grpc::Status::OK;
}

grpc::Status NodeService::DeleteObject(grpc::ServerContext*, const sdk::DeleteRequest* request,
                                       sdk::DeleteResponse*) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("DeleteObject", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  // Succeeds whether or not the key has a value, as no lookup is made here.
  call->Own().Delete(request->key());
  return grpc::Status::OK;
}

grpc::Status NodeService::NewIterator(grpc::ServerContext*, const sdk::IteratorRequest* request,
                                      sdk::IteratorResponse* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("NewIterator", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  // Tested before the cast, since a negative cap turned into size_t would become a huge one. Such
  // a request gets an empty list and no error.
  if (request->cap() <= 0) return grpc::Status::OK;
  for (auto& [key, value] :
       call->Own().Range(request->start(), request->limit(), static_cast<size_t>(request->cap()))) {
    sdk::IteratorItem* item = response->add_items();
    item->set_key(key);
    item->set_value(value);
  }
  return grpc::Status::OK;
}

grpc::Status NodeService::QueryTx(grpc::ServerContext*, const sdk::QueryTxRequest* request,
                                  sdk::QueryTxResponse* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("QueryTx", id, request);
  std::lock_guard lock(mu_);
  // The call must exist, but its contents play no part: every call sees the same transactions.
  if (FindCall(id) == nullptr) return Unknown(id);
  auto it = txs_.find(request->txid());
  if (it == txs_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such transaction");
  *response->mutable_tx() = it->second;
  return grpc::Status::OK;
}

grpc::Status NodeService::QueryBlock(grpc::ServerContext*, const sdk::QueryBlockRequest* request,
                                     sdk::QueryBlockResponse* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("QueryBlock", id, request);
  std::lock_guard lock(mu_);
  if (FindCall(id) == nullptr) return Unknown(id);
  auto it = blocks_.find(request->blockid());
  if (it == blocks_.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such block");
  *response->mutable_block() = it->second;
  return grpc::Status::OK;
}

grpc::Status NodeService::Transfer(grpc::ServerContext*, const sdk::TransferRequest* request,
                                   sdk::TransferResponse*) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("Transfer", id, request);
  TransferHandler handler;
  CallInfo info;
  {
    std::lock_guard lock(mu_);
    Call* call = FindCall(id);
    if (call == nullptr) return Unknown(id);
    // Recorded before the handler is asked, so a transfer that it refuses is listed too, as is one
    // of a call that fails later.
    call->transfers.push_back({request->from(), request->to(), request->amount()});
    // The handler is copied so that it can run after the lock is released, while another thread
    // may be setting a new one.
    handler = transfer_;
    if (handler) info = InfoOf(id);
  }
  // Without a handler a transfer is accepted and merely recorded, whereas ContractCall and
  // CrossContractQuery answer UNIMPLEMENTED.
  if (!handler) return grpc::Status::OK;
  return ToStatus(handler(info, *request));
}

grpc::Status NodeService::ContractCall(grpc::ServerContext*,
                                       const sdk::ContractCallRequest* request,
                                       sdk::ContractCallResponse* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("ContractCall", id, request);
  ContractCallHandler handler;
  CallInfo info;
  {
    // The lock covers just the lookup and the copies. A handler that runs the nested call causes
    // requests to this same service, and they would wait forever if mu_ were held until it
    // returned.
    std::lock_guard lock(mu_);
    if (FindCall(id) == nullptr) return Unknown(id);
    handler = contract_call_;
    info = InfoOf(id);
  }
  if (!handler) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "ContractCall is not served by this node");
  }
  // The handler fills the response in place; gRPC sends it to the program only when the status is
  // OK.
  return ToStatus(handler(info, *request, response->mutable_response()));
}

grpc::Status NodeService::CrossContractQuery(grpc::ServerContext*,
                                             const sdk::CrossContractQueryRequest* request,
                                             sdk::CrossContractQueryResponse* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("CrossContractQuery", id, request);
  CrossQueryHandler handler;
  CallInfo info;
  {
    std::lock_guard lock(mu_);
    // Checked before the handler, so an unknown id is reported as such even when no handler is
    // set.
    if (FindCall(id) == nullptr) return Unknown(id);
    handler = cross_query_;
    info = InfoOf(id);
  }
  if (!handler) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        "CrossContractQuery is not served by this node");
  }
  return ToStatus(handler(info, *request, response->mutable_response()));
}

grpc::Status NodeService::GetAccountAddresses(grpc::ServerContext*,
                                              const sdk::GetAccountAddressesRequest* request,
                                              sdk::GetAccountAddressesResponse*) {
  // Admitted although there is no answer to give, so the request is recorded and a scripted
  // failure takes the place of UNIMPLEMENTED.
  TARVIK_ADMIT("GetAccountAddresses", request->header().ctxid(), request);
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "this node keeps no accounts");
}

grpc::Status NodeService::Ping(grpc::ServerContext*, const sdk::PingRequest* request,
                               sdk::PingResponse*) {
  // A ping belongs to no call and is recorded under 0, so RequestsOf(0) finds it.
  TARVIK_ADMIT("Ping", 0, request);
  return grpc::Status::OK;
}

grpc::Status NodeService::PostLog(grpc::ServerContext*, const sdk::PostLogRequest* request,
                                  sdk::PostLogResponse* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("PostLog", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  // Logs are kept outside the views, so they survive a call that fails.
  call->logs.push_back(request->entry());
  response->set_entry(request->entry());
  return grpc::Status::OK;
}

grpc::Status NodeService::GetCallArgs(grpc::ServerContext*, const sdk::GetCallArgsRequest* request,
                                      sdk::CallArgs* response) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("GetCallArgs", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  *response = call->args;
  return grpc::Status::OK;
}

grpc::Status NodeService::SetOutput(grpc::ServerContext*, const sdk::SetOutputRequest* request,
                                    sdk::SetOutputResponse*) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("SetOutput", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  // The output is stored and the writes are handed on under one hold of mu_, so whoever sees the
  // output in WaitOutput also finds the writes in place. A status of 399 still commits, while 400
  // drops them. A second SetOutput replaces the output and can commit just what was written since
  // the first.
  call->output = request->response();
  // The call's writes take effect only with a successful output: for a
  // nested call, as part of its caller's pending writes.
  call->Finish(request->response().status() < 400);
  changed_.notify_all();
  return grpc::Status::OK;
}

grpc::Status NodeService::EmitEvent(grpc::ServerContext*, const sdk::EmitEventRequest* request,
                                    sdk::EmitEventResponse*) {
  int64_t id = request->header().ctxid();
  TARVIK_ADMIT("EmitEvent", id, request);
  std::lock_guard lock(mu_);
  Call* call = FindCall(id);
  if (call == nullptr) return Unknown(id);
  // Recorded at once and kept whatever the outcome, so a caller that wants the events of
  // successful calls has to check the output as well.
  call->events.push_back({request->name(), request->body()});
  return grpc::Status::OK;
}

#undef TARVIK_ADMIT

}  // namespace tarvik::devnode
