// StateStore: what the local node keeps: the committed contract state, one
// key space per contract, and the node's own records (native balances,
// ledger records, the counters that number them), each kind a key space of
// its own. Keys and values are raw bytes ordered byte by byte.
//
// Two implementations: in memory (the default) and a SQLite file that keeps
// everything across runs. Both are safe for concurrent use. Commit applies
// a Batch at once or not at all, so one call's writes, its balance changes
// and its ledger record are saved together. A call reads and writes state
// through a CallView (devnode/store/call_view.h).
//
// Every operation answers a code::Result (or a code::Err): a failure of the
// store (a SQLite file that is busy, a disk error) changes nothing and is
// made by StoreFailure, so that its rpc_code tells a system call how to
// answer it. The in-memory store does not fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/overlay.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

// WriteSet: the writes of one call; nullopt deletes the key.
using WriteSet = state::WriteSet;
using Item = state::Item;

// Batch: changes saved together by StateStore::Commit.
struct Batch {
  std::map<std::string, WriteSet, std::less<>> state;    // by contract
  std::map<std::string, WriteSet, std::less<>> records;  // by record kind

  bool empty() const { return state.empty() && records.empty(); }
};

// StoreFailure: the store could not do what was asked; nothing was changed.
// `busy` when another user of the file held it longer than the busy
// timeout: the failure's rpc_code is then kUnavailable (the caller may try
// again), otherwise kInternal.
code::Err StoreFailure(std::string_view what, bool busy);
// FailureText: the text of a failure as it was made, without the
// "rpc error: code = ... desc = " that a failure with an rpc_code wears.
std::string FailureText(const code::Err& err);

class StateStore {
 public:
  virtual ~StateStore() = default;

  virtual code::Result<std::optional<std::string>> Get(std::string_view contract,
                                                       std::string_view key) = 0;
  // Range: at most `cap` items with start <= key < limit, ascending; an empty
  // limit means no upper bound.
  virtual code::Result<std::vector<Item>> Range(std::string_view contract, std::string_view start,
                                                std::string_view limit, size_t cap) = 0;
  // Contracts: the names of the contracts that hold any state.
  virtual code::Result<std::vector<std::string>> Contracts() = 0;

  // Record, Records: one record of `kind`, and every record of it in key
  // order.
  virtual code::Result<std::optional<std::string>> Record(std::string_view kind,
                                                          std::string_view key) = 0;
  virtual code::Result<std::vector<Item>> Records(std::string_view kind) = 0;

  // Commit: every change of `batch`, or none.
  virtual code::Err Commit(const Batch& batch) = 0;
  // Apply: the writes of one contract, at once.
  code::Err Apply(std::string_view contract, const WriteSet& writes) {
    if (writes.empty()) return code::Err();
    Batch batch;
    batch.state.emplace(std::string(contract), writes);
    return Commit(batch);
  }

  // Snapshot: saves the state and the records as they are now and answers
  // an id for Revert (1, 2, ... over the life of the store).
  virtual code::Result<int64_t> Snapshot() = 0;
  // Revert: brings state and records back to snapshot `id` and drops the
  // snapshots taken after it (`id` itself stays). False when there is no
  // such snapshot (nothing changes then).
  virtual code::Result<bool> Revert(int64_t id) = 0;
};

std::unique_ptr<StateStore> NewMemoryStore();

// OpenSqliteStore: opens or creates the state file at `path` (created 0600;
// a symbolic link at `path` is refused) and holds it for this process alone
// until the store is destroyed. A failure says, for a person, why the file
// cannot be used, or that another process uses it.
code::Result<std::unique_ptr<StateStore>> OpenSqliteStore(const std::string& path);

}  // namespace tarvik::devnode
