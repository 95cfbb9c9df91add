// DevNode's native balances and nested calls: a transfer is checked against
// the balance as the calls of its top-level call have moved it so far, and
// kept in the call's record with its writes (a nested call's join its
// caller's when it succeeds); they move balances when the top-level call
// commits. A nested call runs inside its caller's transaction.
#include <utility>

#include "devnode/node/dev_node.h"
#include "devnode/node/dev_node_internal.h"
#include "tarvik/response.h"

namespace tarvik::devnode {

// An account with no entry yields a default BigInt instead of an error. The method takes mu_
// itself, so OnTransfer calls it with no lock held.
code::BigInt DevNode::Balance(const std::string& account) const {
  sync::MutexLock lock(&mu_);
  auto it = balances_.find(account);
  return it == balances_.end() ? code::BigInt() : it->second;
}

// Checks the request and returns the record for the caller to keep; balances_ is not touched here.
// The paying account is the calling contract, so a request names only receiver and amount.
code::Result<RecordedTransfer> DevNode::OnTransfer(const CallInfo& caller,
                                                   const sdk::TransferRequest& request,
                                                   const std::vector<RecordedTransfer>& pending) {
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
  code::BigInt have = Balance(from);
  {
    // A twin's transfers: against the balance before its first run's commit.
    sync::MutexLock lock(&twins_->mu);
    // Only accounts present in the replay's saved balances are overridden; any other keeps the
    // figure just read from balances_.
    if (auto twin = twins_->replaying.find(caller.ctxid); twin != twins_->replaying.end()) {
      if (auto had = twin->second.balances.find(from); had != twin->second.balances.end()) {
        have = had->second;
      }
    }
  }
  // Replays the pending transfers over the starting balance. With 100 at the start, 30 sent and 5
  // received, `have` ends at 75: a request for 75 passes and one for 76 is refused.
  for (const RecordedTransfer& t : pending) {
    if (t.from != from && t.to != from) continue;
    // The dereference needs each pending amount to parse; records built below hold the String() of
    // a parsed number.
    code::BigInt moved = *code::BigInt::Parse(t.amount);
    // Two separate tests, not an else: a transfer to oneself is both subtracted and added, so it
    // nets to zero.
    if (t.from == from) have -= moved;
    if (t.to == from) have += moved;
  }
  if (have < *amount) {
    return code::Err::FromRpc(
        code::RpcCode::kFailedPrecondition,
        "balance of " + from + " is " + have.String() + ", short of " + amount->String());
  }
  return RecordedTransfer{from, request.to(), amount->String()};
}

// The returned Err says whether the call could be run at all. A status the callee answers with,
// even a failing one, travels in `response` alongside a successful Err.
code::Err DevNode::RunNested(const CallInfo& caller, const std::string& contract,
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
  // This new ctxid keys the callee's chain and trace, while parent_ctxid ties it to the caller.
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
    // A caller without a stored chain starts one from its own contract. If A calls B, B's ctxid
    // gets {A, B}; B calling A is then refused as "A -> B -> A".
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
    // Stored before Invoke so that calls the callee makes find their chain. The lock ends with
    // this block because those deeper calls take mu_ too.
    chains_[request.ctxid] = std::move(chain);
  }
  traces_.Begin(request.ctxid, caller.ctxid, contract, method);
  why_down.clear();
  InvokeResult r = Invoke(*target, &port, &pid, request, Invoker::Turn::kNested, &why_down);
  // Invoke can set port to 0, and the reason in why_down then replaces its error.
  if (port == 0) r.err = code::Err::New("it is not running: it " + why_down);
  // Runs before the failure test below, so failed calls have their trace closed as well.
  traces_.End(request.ctxid, {r.response.status(), r.response.message(), r.err.text(), ""});
  {
    sync::MutexLock lock(&mu_);
    chains_.erase(request.ctxid);
  }
  if (r.err.failed()) {
    return code::Err::FromRpc(code::RpcCode::kUnavailable,
                              "contract " + contract + ": " + r.err.text());
  }
  *response = r.response;
  return code::Err();
}

}  // namespace tarvik::devnode
