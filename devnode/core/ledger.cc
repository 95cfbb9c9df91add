#include "devnode/core/ledger.h"

#include <utility>

namespace tarvik::devnode {

void Ledger::AddTransaction(contract::sdk::Transaction tx) {
  std::lock_guard lock(mu_);
  std::string id = tx.txid();
  txs_[id] = std::move(tx);
}

void Ledger::AddBlock(contract::sdk::Block block) {
  std::lock_guard lock(mu_);
  std::string id = block.blockid();
  blocks_[id] = std::move(block);
}

std::optional<contract::sdk::Transaction> Ledger::FindTransaction(std::string_view txid) const {
  std::lock_guard lock(mu_);
  auto it = txs_.find(txid);
  if (it == txs_.end()) return std::nullopt;
  return it->second;
}

std::optional<contract::sdk::Block> Ledger::FindBlock(std::string_view blockid) const {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(blockid);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarvik::devnode
