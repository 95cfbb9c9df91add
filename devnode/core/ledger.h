// Ledger: the transactions and blocks the node answers QueryTx and
// QueryBlock with, kept by id. The local node has no chain of its own, so
// whoever runs it (a test, a script) adds the records it wants found.
//
// Safe for concurrent use; it takes no other lock, so a caller may hold its
// own while asking.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "contract.pb.h"

namespace tarvik::devnode {

class Ledger {
 public:
  // AddTransaction, AddBlock: keep `tx` (`block`) under its id, replacing an
  // earlier record with that id.
  void AddTransaction(contract::sdk::Transaction tx);
  void AddBlock(contract::sdk::Block block);
  std::optional<contract::sdk::Transaction> FindTransaction(std::string_view txid) const;
  std::optional<contract::sdk::Block> FindBlock(std::string_view blockid) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, contract::sdk::Transaction, std::less<>> txs_;  // guarded by mu_
  std::map<std::string, contract::sdk::Block, std::less<>> blocks_;     // guarded by mu_
};

}  // namespace tarvik::devnode
