// StateStore: the committed contract state of the local node, one key space
// per contract, keys and values raw bytes ordered byte by byte.
//
// Two implementations: in memory (the default) and a SQLite file that keeps
// state across runs. Both are safe for concurrent use; Apply is atomic.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::devnode {

// WriteSet: the writes of one call; nullopt deletes the key.
using WriteSet = std::map<std::string, std::optional<std::string>, std::less<>>;
using Item = std::pair<std::string, std::string>;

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

// CallView: one call's view of a contract's state. Writes are buffered; reads
// and ranges see them on top of the committed state. Not thread-safe: a call
// makes its system calls one after another.
class CallView {
 public:
  CallView(StateStore& store, std::string contract);

  std::optional<std::string> Get(std::string_view key) const;
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  std::vector<Item> Range(std::string_view start, std::string_view limit, size_t cap) const;

  const std::string& contract() const { return contract_; }
  const WriteSet& writes() const { return writes_; }
  // Commit: applies the buffered writes to the store.
  void Commit();

 private:
  StateStore& store_;
  std::string contract_;
  WriteSet writes_;
};

}  // namespace tarvik::devnode
