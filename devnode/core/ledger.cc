#include "devnode/core/ledger.h"

namespace tarvik::devnode {

void Ledger::Put(Batch& batch, const contract::sdk::Transaction& tx) {
  batch.records[kTxKind][tx.txid()] = tx.SerializeAsString();
}

void Ledger::Put(Batch& batch, const contract::sdk::Block& block) {
  batch.records[kBlockKind][block.blockid()] = block.SerializeAsString();
}

void Ledger::AddTransaction(const contract::sdk::Transaction& tx) {
  Batch batch;
  Put(batch, tx);
  store_.Commit(batch);
}

void Ledger::AddBlock(const contract::sdk::Block& block) {
  Batch batch;
  Put(batch, block);
  store_.Commit(batch);
}

std::optional<contract::sdk::Transaction> Ledger::FindTransaction(std::string_view txid) const {
  std::optional<std::string> bytes = store_.Record(kTxKind, txid);
  contract::sdk::Transaction tx;
  if (!bytes || !tx.ParseFromString(*bytes)) return std::nullopt;
  return tx;
}

std::optional<contract::sdk::Block> Ledger::FindBlock(std::string_view blockid) const {
  std::optional<std::string> bytes = store_.Record(kBlockKind, blockid);
  contract::sdk::Block block;
  if (!bytes || !block.ParseFromString(*bytes)) return std::nullopt;
  return block;
}

}  // namespace tarvik::devnode
