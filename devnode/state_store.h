// StateStore: the committed contract state of the local node, one key space
// per contract, keys and values raw bytes ordered byte by byte.
//
// Two implementations: in memory (the default) and a SQLite file that keeps
// state across runs. Both are safe for concurrent use; Apply is atomic. A
// call reads and writes it through a CallView (devnode/call_view.h).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/overlay.h"

namespace tarvik::devnode {

// WriteSet: the writes of one call; nullopt deletes the key.
using WriteSet = state::WriteSet;
using Item = state::Item;

class StateStore {
 public:
  virtual ~StateStore() = default;

  virtual std::optional<std::string> Get(std::string_view contract, std::string_view key) = 0;
  // Range: at most `cap` items with start <= key < limit, ascending; an empty
  // limit means no upper bound.
  virtual std::vector<Item> Range(std::string_view contract, std::string_view start,
                                  std::string_view limit, size_t cap) = 0;
  // Apply: all writes of `writes` at once, or none.
  virtual void Apply(std::string_view contract, const WriteSet& writes) = 0;
  // Contracts: the names of the contracts that hold any state.
  virtual std::vector<std::string> Contracts() = 0;
};

std::unique_ptr<StateStore> NewMemoryStore();

// OpenSqliteStore: opens or creates the state file at `path`. Throws
// std::runtime_error with a readable message when the file cannot be used.
std::unique_ptr<StateStore> OpenSqliteStore(const std::string& path);

}  // namespace tarvik::devnode
