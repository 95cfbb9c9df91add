// DevNode's native balances and nested calls: a transfer moves from the
// calling contract's account at once and is given back when its call fails;
// a nested call runs inside its caller's transaction, and its transfers join
// the caller's when it succeeds.
#include <utility>

#include "devnode/node/dev_node.h"
#include "devnode/node/dev_node_internal.h"
#include "tarvik/response.h"

namespace tarvik::devnode {

code::BigInt DevNode::Balance(const std::string& account) const {
  sync::MutexLock lock(&mu_);
  auto it = balances_.find(account);
  return it == balances_.end() ? code::BigInt() : it->second;
}

code::Err DevNode::OnTransfer(const CallInfo& caller, const sdk::TransferRequest& request) {
  std::optional<code::BigInt> amount = code::BigInt::Parse(request.amount());
  if (!amount) {
    return code::Err::FromRpc(code::RpcCode::kInvalidArgument,
                              "bad amount \"" + request.amount() + "\": want base-10 digits");
  }
  if (amount->Sign() <= 0) {
    return code::Err::FromRpc(code::RpcCode::kInvalidArgument,
                              "amount must be positive, got " + amount->String());
  }
  if (request.to().empty()) {
    return code::Err::FromRpc(code::RpcCode::kInvalidArgument, "missing receiver");
  }
  const std::string& from = caller.contract;
  sync::MutexLock lock(&mu_);
  code::BigInt& have = balances_[from];
  if (have < *amount) {
    return code::Err::FromRpc(
        code::RpcCode::kFailedPrecondition,
        "balance of " + from + " is " + have.String() + ", short of " + amount->String());
  }
  have -= *amount;
  balances_[request.to()] += *amount;
  moved_[caller.ctxid].push_back({from, request.to(), amount->String()});
  return code::Err();
}

void DevNode::Undo(int64_t ctxid) {
  auto it = moved_.find(ctxid);
  if (it == moved_.end()) return;
  for (auto t = it->second.rbegin(); t != it->second.rend(); ++t) {
    code::BigInt amount = *code::BigInt::Parse(t->amount);
    balances_[t->to] -= amount;
    balances_[t->from] += amount;
  }
  moved_.erase(it);
}

code::Err DevNode::OnNested(const CallInfo& caller, const std::string& contract,
                            const std::string& method,
                            const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args,
                            bool query, sdk::Response* response) {
  Running* target = Find(contract);
  if (target == nullptr) {
    return code::Err::FromRpc(
        code::RpcCode::kNotFound,
        "no contract named \"" + contract + "\" (have: " + Join(ContractNames(), ", ") + ")");
  }
  InvokeRequest request;
  request.method = method;
  for (const sdk::ArgPair& a : args) request.args.emplace_back(a.key(), a.value());
  request.initiator = caller.args.initiator();
  request.auth_require.assign(caller.args.auth_require().begin(), caller.args.auth_require().end());
  request.parent_ctxid = caller.ctxid;
  request.read_only = query;
  request.timeout = call_timeout_;
  request.ctxid = service_->NewCtxid();
  std::string why_down;
  pid_t pid = 0;
  int port = PortOf(*target, &why_down, &pid);
  if (port == 0) {
    return code::Err::FromRpc(code::RpcCode::kUnavailable,
                              "contract " + contract + " is not running: it " + why_down);
  }
  {
    sync::MutexLock lock(&mu_);
    std::vector<std::string> chain = chains_.count(caller.ctxid)
                                         ? chains_[caller.ctxid]
                                         : std::vector<std::string>{caller.contract};
    for (const std::string& c : chain) {
      if (c == contract) {
        return code::Err::FromRpc(code::RpcCode::kFailedPrecondition,
                                  "re-entrant call refused: " + contract +
                                      " is already in this call chain (" + Join(chain, " -> ") +
                                      " -> " + contract + ")");
      }
    }
    chain.push_back(contract);
    chains_[request.ctxid] = std::move(chain);
  }
  traces_.Begin(request.ctxid, caller.ctxid, contract, method);
  why_down.clear();
  InvokeResult r = Invoke(*target, &port, &pid, request, Invoker::Turn::kNested, &why_down);
  if (port == 0) r.err = code::Err::New("it is not running: it " + why_down);
  traces_.End(request.ctxid, {r.response.status(), r.response.message(), r.err.text(), ""});
  {
    sync::MutexLock lock(&mu_);
    chains_.erase(request.ctxid);
    auto mine = moved_.find(request.ctxid);
    if (r.err.ok() && r.response.status() < code::StatusErrorThreshold && !query) {
      if (mine != moved_.end()) {
        auto& parent = moved_[caller.ctxid];
        parent.insert(parent.end(), mine->second.begin(), mine->second.end());
        moved_.erase(request.ctxid);
      }
    } else {
      Undo(request.ctxid);
    }
  }
  if (r.err.failed()) {
    return code::Err::FromRpc(code::RpcCode::kUnavailable,
                              "contract " + contract + ": " + r.err.text());
  }
  *response = r.response;
  return code::Err();
}

}  // namespace tarvik::devnode
