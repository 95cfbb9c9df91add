/*
 * Serializes transactions and blocks into store records keyed by their own ids, and parses them
 * back on lookup. The Add methods commit a batch of one record, while a caller with more to save
 * puts records into its own batch and commits that itself. Nothing is cached here, so each lookup
 * asks the store.
 */
#include "devnode/core/ledger.h"

#include <utility>

namespace tarvik::devnode {

void Ledger::Put(Batch& batch, const contract::sdk::Transaction& tx) {
  batch.records[kTxKind][tx.txid()] = tx.SerializeAsString();
}

void Ledger::Put(Batch& batch, const contract::sdk::Block& block) {
  batch.records[kBlockKind][block.blockid()] = block.SerializeAsString();
}

code::Err Ledger::AddTransaction(const contract::sdk::Transaction& tx) {
  Batch batch;
  Put(batch, tx);
  return store_.Commit(batch);
}

code::Err Ledger::AddBlock(const contract::sdk::Block& block) {
  Batch batch;
  Put(batch, block);
  return store_.Commit(batch);
}

code::Result<std::optional<contract::sdk::Transaction>> Ledger::FindTransaction(
    std::string_view txid) const {
  code::Result<std::optional<std::string>> bytes = store_.Record(kTxKind, txid);
  if (!bytes.ok()) return bytes.err();
  contract::sdk::Transaction tx;
  // The test for a missing record comes first, so an empty optional is never dereferenced for
  // parsing. Only a failure of the store itself is answered as an error.
  if (!*bytes || !tx.ParseFromString(**bytes)) return std::optional<contract::sdk::Transaction>();
  return std::optional<contract::sdk::Transaction>(std::move(tx));
}

code::Result<std::optional<contract::sdk::Block>> Ledger::FindBlock(
    std::string_view blockid) const {
  code::Result<std::optional<std::string>> bytes = store_.Record(kBlockKind, blockid);
  if (!bytes.ok()) return bytes.err();
  contract::sdk::Block block;
  if (!*bytes || !block.ParseFromString(**bytes)) return std::optional<contract::sdk::Block>();
  return std::optional<contract::sdk::Block>(std::move(block));
}

}  // namespace tarvik::devnode
