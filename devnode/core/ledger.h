// Ledger: the transactions and blocks the node answers QueryTx and
// QueryBlock with, kept by id as records of its StateStore (kinds "tx" and
// "block"), so that they are saved with the state and last as long as it
// does. The local node has no chain of its own, so whoever runs it (a test,
// a script) adds the records it wants found.
//
// The ledger does not own the store, which must outlive it. Safe for
// concurrent use as far as the store is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "contract.pb.h"
#include "devnode/store/state_store.h"

namespace tarvik::devnode {

class Ledger {
 public:
  static constexpr char kTxKind[] = "tx";
  static constexpr char kBlockKind[] = "block";

  explicit Ledger(StateStore& store) : store_(store) {}

  // AddTransaction, AddBlock: keep `tx` (`block`) under its id, replacing an
  // earlier record with that id; answer the store's failure.
  code::Err AddTransaction(const contract::sdk::Transaction& tx);
  code::Err AddBlock(const contract::sdk::Block& block);
  // Put: adds the record to `batch`, to be saved with the rest of it.
  static void Put(Batch& batch, const contract::sdk::Transaction& tx);
  static void Put(Batch& batch, const contract::sdk::Block& block);

  // FindTransaction, FindBlock: the record, nothing when there is none (or
  // it does not parse), or the store's failure.
  code::Result<std::optional<contract::sdk::Transaction>> FindTransaction(
      std::string_view txid) const;
  code::Result<std::optional<contract::sdk::Block>> FindBlock(std::string_view blockid) const;

 private:
  StateStore& store_;
};

}  // namespace tarvik::devnode
