// DevNode's ledger: each committed call recorded as a transaction in a block
// of its own, saved in one commit with the call's writes and balances; the
// node's records loaded at start and after a revert; snapshots.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <utility>

#include "devnode/core/ledger.h"
#include "devnode/node/dev_node.h"
#include "devnode/node/dev_node_internal.h"
#include "tarvik/response.h"

namespace tarvik::devnode {
namespace {

// ParseCount: `text` as a whole base-10 number.
bool ParseCount(const std::string& text, int64_t* n) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *n);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

code::Result<std::optional<sdk::Transaction>> DevNode::Tx(const std::string& txid) const {
  return service_->FindTransaction(txid);
}

code::Result<std::optional<sdk::Block>> DevNode::BlockById(const std::string& blockid) const {
  return service_->FindBlock(blockid);
}

code::Err DevNode::Load() {
  code::Result<std::vector<Item>> balances = store_->Records(kBalanceKind);
  if (!balances.ok()) return balances.err();
  balances_.clear();
  for (auto& [account, amount] : *balances) {
    std::optional<code::BigInt> n = code::BigInt::Parse(amount);
    if (!n) return code::Err::New("balance of " + account + " is not a number: " + amount);
    balances_[account] = *n;
  }
  code::Result<std::optional<std::string>> height = store_->Record(kNodeKind, kHeightKey);
  if (!height.ok()) return height.err();
  height_ = 0;
  if (*height && !ParseCount(**height, &height_)) {
    return code::Err::New("the node's height is not a number: " + **height);
  }
  // Transaction numbers only go up, across a revert too (Revert saves the
  // number again): a number names one call's trace and record for good.
  // A state file from before the number was kept starts after its height.
  code::Result<std::optional<std::string>> next = store_->Record(kNodeKind, kNextTxKey);
  if (!next.ok()) return next.err();
  int64_t stored_next = 0;
  if (*next && !ParseCount(**next, &stored_next)) {
    return code::Err::New("the node's next transaction number is not a number: " + **next);
  }
  next_tx_ = std::max({next_tx_, stored_next, height_ + 1});
  code::Result<std::optional<std::string>> last = store_->Record(kNodeKind, kLastBlockKey);
  if (!last.ok()) return last.err();
  last_block_.reset();
  if (*last) {
    code::Result<std::optional<sdk::Block>> block = Ledger(*store_).FindBlock(**last);
    if (!block.ok()) return block.err();
    if (!*block) return code::Err::New("the ledger has no block " + **last);
    last_block_ = std::move(*block);
  }
  return code::Err();
}

code::Err DevNode::CommitCall(const CallInfo& call, const sdk::Response& output,
                              const std::vector<RecordedTransfer>& transfers, Batch& batch) {
  // A checked call's twin reads the state as it was before this commit.
  {
    sync::MutexLock lock(&twins_->mu);
    if (auto checked = twins_->checked.find(call.ctxid); checked != twins_->checked.end()) {
      for (const auto& [contract, writes] : batch.state) {
        WriteSet& before = checked->second.before[contract];
        for (const auto& [key, value] : writes) {
          code::Result<std::optional<std::string>> had = store_->Get(contract, key);
          // The call commits all the same; its check cannot run.
          if (!had.ok()) checked->second.unreadable = FailureText(had.err());
          if (had.ok()) before[key] = *had;
        }
      }
    }
  }
  sync::MutexLock lock(&mu_);
  // Where the transfers leave each account they touch; balances_ follows
  // only once the commit has succeeded. Each was checked against the balance
  // as the transfers before it left it, so none goes below zero.
  std::map<std::string, code::BigInt> after;
  for (const RecordedTransfer& t : transfers) {
    // Written out rather than in a lambda: the lock analysis does not follow
    // mu_ into one.
    for (const std::string* name : {&t.from, &t.to}) {
      auto [it, added] = after.try_emplace(*name);
      if (added) {
        if (auto had = balances_.find(*name); had != balances_.end()) it->second = had->second;
      }
    }
    code::BigInt amount = *code::BigInt::Parse(t.amount);
    after[t.from] -= amount;
    after[t.to] += amount;
  }
  for (const auto& [name, amount] : after) batch.records[kBalanceKind][name] = amount.String();
  {
    // A checked call's twin checks its transfers against the balances as
    // they were before this commit.
    sync::MutexLock twins(&twins_->mu);
    if (auto checked = twins_->checked.find(call.ctxid); checked != twins_->checked.end()) {
      for (const auto& [name, amount] : after) {
        auto had = balances_.find(name);
        checked->second.balances[name] = had == balances_.end() ? code::BigInt() : had->second;
      }
    }
  }
  int64_t height = height_ + 1;
  int64_t serial = next_tx_;
  auto numbered = [](const char* prefix, int64_t n) {
    char text[40];
    std::snprintf(text, sizeof(text), "%s%06lld", prefix, static_cast<long long>(n));
    return std::string(text);
  };
  sdk::Transaction tx;
  tx.set_txid(numbered("tx-", serial));
  tx.set_blockid(numbered("block-", height));
  tx.set_initiator(call.args.initiator());
  for (const auto& a : call.args.auth_require()) tx.add_auth_require(a);
  tx.set_desc(call.contract + "." + call.args.method() + " status " +
              std::to_string(output.status()));
  sdk::Block block;
  block.set_blockid(tx.blockid());
  block.set_height(height);
  block.set_timestamp(static_cast<int64_t>(std::time(nullptr)));
  block.add_txids(tx.txid());
  block.set_tx_count(1);
  block.set_in_trunk(true);
  std::optional<sdk::Block> previous = last_block_;
  if (previous) {
    block.set_pre_hash(previous->blockid());
    previous->set_next_hash(block.blockid());
    Ledger::Put(batch, *previous);
  }
  Ledger::Put(batch, tx);
  Ledger::Put(batch, block);
  batch.records[kNodeKind][kHeightKey] = std::to_string(height);
  batch.records[kNodeKind][kLastBlockKey] = block.blockid();
  batch.records[kNodeKind][kNextTxKey] = std::to_string(serial + 1);
  if (code::Err e = store_->Commit(batch); e.failed()) return e;
  height_ = height;
  next_tx_ = serial + 1;
  last_block_ = block;
  for (auto& [name, amount] : after) balances_[name] = std::move(amount);
  committed_[call.ctxid] = tx.txid();
  return code::Err();
}

code::Result<int64_t> DevNode::Snapshot() {
  sync::MutexLock call_lock(&call_mu_);
  return store_->Snapshot();
}

code::Result<bool> DevNode::Revert(int64_t id) {
  sync::MutexLock call_lock(&call_mu_);
  sync::MutexLock lock(&mu_);
  code::Result<bool> reverted = store_->Revert(id);
  if (!reverted.ok() || !*reverted) return reverted;
  // Keeps next_tx_, which is past the reverted store's number.
  if (code::Err e = Load(); e.failed()) return e;
  Batch numbering;
  numbering.records[kNodeKind][kNextTxKey] = std::to_string(next_tx_);
  if (code::Err e = store_->Commit(numbering); e.failed()) return e;
  return true;
}

}  // namespace tarvik::devnode
