// NodeService's call registry: the calls it runs, their records and what
// they reported, and the handlers its owner plugs in. The Syscall methods
// are in syscall_handlers.cc.
#include "devnode/node/node_service.h"

#include <utility>

#include "devnode/node/call_record.h"

namespace tarvik::devnode {

// Maps context ids to shared call records, so that one thread can register a call while others
// serve it, wait for its output or read what it logged. A nested record holds a pointer to its
// parent's record, while the parent lists only the child's id; forgetting a call follows those ids
// down, and collecting transfers first climbs the pointers to the top. The public methods here
// take mu_ themselves, whereas ForgetLocked, FindCall and PendingTransfers expect it held. With a
// null store, own_store_ is filled first, because store_ and then ledger_ are initialized from it
// in declaration order.
NodeService::NodeService(StateStore* store, std::string proc)
    : own_store_(store == nullptr ? NewMemoryStore() : nullptr),
      store_(store == nullptr ? own_store_.get() : store),
      ledger_(*store_),
      peers_(std::move(proc)) {}

// Wakes requests parked by Hold before the members they wait on are destroyed.
NodeService::~NodeService() { ReleaseAll(); }

int64_t NodeService::NewCtxid() {
  sync::MutexLock lock(&mu_);
  return ctxids_.Next();
}

bool NodeService::RegisterCall(int64_t ctxid, sdk::CallArgs args, std::string contract,
                               int64_t parent_ctxid, bool read_only, pid_t program) {
  sync::MutexLock lock(&mu_);
  std::shared_ptr<Call> parent;
  if (parent_ctxid != 0) {
    auto it = calls_.find(parent_ctxid);
    // Checked before anything is changed, so a refusal leaves an earlier call with this id as it
    // was. A call can't be its own parent: ForgetLocked below would drop the very record it is to
    // nest in.
    if (it == calls_.end() || it->second->ended || parent_ctxid == ctxid) return false;
    parent = it->second;
  }
  // Must come before the id is added to the parent's children: if the earlier call had the same
  // parent, forgetting it afterwards would erase the new entry too.
  ForgetLocked(ctxid);
  if (parent != nullptr) parent->children.push_back(ctxid);
  calls_[ctxid] = std::make_shared<Call>(*store_, std::move(args), std::move(contract),
                                         std::move(parent), read_only, program);
  return true;
}

void NodeService::RegisterDiscardedCall(int64_t ctxid, sdk::CallArgs args, std::string contract,
                                        pid_t program, std::shared_ptr<StateStore> base) {
  sync::MutexLock lock(&mu_);
  ForgetLocked(ctxid);
  calls_[ctxid] = std::make_shared<Call>(*store_, std::move(args), std::move(contract), nullptr,
                                         true, program, std::move(base));
}

size_t NodeService::Calls() const {
  sync::MutexLock lock(&mu_);
  return calls_.size();
}

size_t NodeService::Syscalls(int64_t ctxid) const {
  sync::MutexLock lock(&mu_);
  auto it = calls_.find(ctxid);
  // An unknown id gives 0, the same as a call that has made no system call yet.
  return it == calls_.end() ? 0 : it->second->syscalls;
}

void NodeService::ForgetCall(int64_t ctxid) {
  sync::MutexLock lock(&mu_);
  ForgetLocked(ctxid);
}

void NodeService::ForgetLocked(int64_t ctxid) {
  auto it = calls_.find(ctxid);
  if (it == calls_.end()) return;
  // Keeps the record alive past the erase, since its parent and children are still needed below.
  std::shared_ptr<Call> call = std::move(it->second);
  calls_.erase(it);
  if (call->parent != nullptr) std::erase(call->parent->children, ctxid);
  // Its nested calls end with it; what they wrote is dropped with them.
  std::vector<int64_t> children = std::move(call->children);
  // Loops over the moved-out list because each recursive call erases its id from call->children.
  // With 11 nested in 10 and 12 in 11, forgetting 10 removes 10, 11 and 12.
  for (int64_t child : children) ForgetLocked(child);
}

std::optional<sdk::Response> NodeService::Output(int64_t ctxid) const {
  sync::MutexLock lock(&mu_);
  auto it = calls_.find(ctxid);
  // Empty both for an unknown id and for a call with no output yet.
  if (it == calls_.end()) return std::nullopt;
  return it->second->output;
}

std::optional<sdk::Response> NodeService::WaitOutput(int64_t ctxid,
                                                     std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(&mu_);
  // Fixed once, so wakeups for other calls' outputs don't extend the wait.
  const auto deadline = sync::CondVar::Clock::now() + timeout;
  bool time_is_up = false;
  for (;;) {
    // Looked up afresh each round, since the call may be registered, replaced or forgotten during
    // the wait. An unknown id therefore waits out the timeout, and an output that arrives right at
    // the deadline is still found by one last look.
    if (auto it = calls_.find(ctxid); it != calls_.end() && it->second->output) {
      return it->second->output;
    }
    if (time_is_up) return std::nullopt;
    time_is_up = !changed_.WaitUntil(&mu_, deadline);
  }
}

std::vector<std::string> NodeService::Logs(int64_t ctxid) const {
  sync::MutexLock lock(&mu_);
  auto it = calls_.find(ctxid);
  return it == calls_.end() ? std::vector<std::string>{} : it->second->logs;
}

std::vector<RecordedEvent> NodeService::Events(int64_t ctxid) const {
  sync::MutexLock lock(&mu_);
  auto it = calls_.find(ctxid);
  return it == calls_.end() ? std::vector<RecordedEvent>{} : it->second->events;
}

std::vector<RecordedTransfer> NodeService::Transfers(int64_t ctxid) const {
  sync::MutexLock lock(&mu_);
  auto it = calls_.find(ctxid);
  return it == calls_.end() ? std::vector<RecordedTransfer>{} : it->second->transfers;
}

void NodeService::AllowUnregisteredCalls(bool allow) {
  sync::MutexLock lock(&mu_);
  allow_unregistered_ = allow;
}

void NodeService::SetCommitHandler(CommitHandler handler) {
  sync::MutexLock lock(&mu_);
  commit_ = std::move(handler);
}

void NodeService::SetContractCallHandler(ContractCallHandler handler) {
  sync::MutexLock lock(&mu_);
  contract_call_ = std::move(handler);
}

void NodeService::SetCrossQueryHandler(CrossQueryHandler handler) {
  sync::MutexLock lock(&mu_);
  cross_query_ = std::move(handler);
}

void NodeService::SetTransferHandler(TransferHandler handler) {
  sync::MutexLock lock(&mu_);
  transfer_ = std::move(handler);
}

void NodeService::SetSyscallObserver(SyscallObserver observer) {
  sync::MutexLock lock(&mu_);
  observer_ = std::move(observer);
}

NodeService::Call* NodeService::FindCall(int64_t ctxid) {
  auto it = calls_.find(ctxid);
  // Returned even if the call has ended; the caller must check that. The raw pointer doesn't keep
  // the record alive.
  if (it != calls_.end()) return it->second.get();
  if (!allow_unregistered_) return nullptr;
  auto made =
      std::make_shared<Call>(*store_, sdk::CallArgs(), std::string(), nullptr, false, pid_t{0});
  Call* call = made.get();
  // Stored like a registered call, so later requests with this id share its record and it counts
  // in Calls() until forgotten.
  calls_[ctxid] = std::move(made);
  return call;
}

CallInfo NodeService::InfoOf(int64_t ctxid, const Call& call) const {
  CallInfo info;
  info.ctxid = ctxid;
  // Copied, so a handler can use the info after mu_ is released.
  info.contract = call.contract;
  info.args = call.args;
  return info;
}

std::vector<RecordedTransfer> NodeService::PendingTransfers(const Call& call) const {
  const Call* top = &call;
  while (top->parent != nullptr) top = top->parent.get();
  // Every call still registered under the top-level one: a nested call that
  // has ended has handed its transfers on, or dropped them.
  std::vector<RecordedTransfer> pending;
  std::vector<const Call*> open = {top};
  // Depth-first with an explicit stack: if 10 has children 11 and 12, and 11 has 13, the order is
  // 10, 12, 11, 13, so the result is not in the order the transfers were made.
  while (!open.empty()) {
    const Call* c = open.back();
    open.pop_back();
    pending.insert(pending.end(), c->layer.Transfers().begin(), c->layer.Transfers().end());
    for (int64_t child : c->children) {
      if (auto it = calls_.find(child); it != calls_.end()) open.push_back(it->second.get());
    }
  }
  return pending;
}

}  // namespace tarvik::devnode
