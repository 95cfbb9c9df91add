/*
 * Keeps contract state and records in nested ordered maps, with one mutex taken by each operation
 * that touches them. Reads copy their results out, and Commit applies a batch's state and records
 * under a single lock, so no reader sees half of it. Snapshots are full copies of both maps, which
 * Revert puts back.
 */
#include "devnode/store/state_store.h"
#include "sync/mutex.h"

namespace tarvik::devnode {
namespace {

using Space = std::map<std::string, std::string, std::less<>>;
using Spaces = std::map<std::string, Space, std::less<>>;

// A write without a value deletes its key. The space is created even when the set only deletes, so
// a space can exist and be empty.
void ApplyTo(Spaces& spaces, const std::map<std::string, WriteSet, std::less<>>& writes) {
  for (const auto& [name, set] : writes) {
    auto& space = spaces[name];
    for (const auto& [key, value] : set) {
      if (value) {
        space.insert_or_assign(key, *value);
      } else {
        space.erase(key);
      }
    }
  }
}

class MemoryStore : public StateStore {
 public:
  code::Result<std::optional<std::string>> Get(std::string_view contract,
                                               std::string_view key) override {
    sync::MutexLock lock(&mu_);
    return Find(now_.state, contract, key);
  }

  code::Result<std::vector<Item>> Range(std::string_view contract, std::string_view start,
                                        std::string_view limit, size_t cap) override {
    sync::MutexLock lock(&mu_);
    std::vector<Item> out;
    auto c = now_.state.find(contract);
    if (c == now_.state.end()) return out;
    // The start is included and the limit is not: with keys a, b, c and d, the range from b to d
    // gives b and c. An empty limit means no upper bound, and a cap of 0 gives nothing.
    for (auto it = c->second.lower_bound(start); it != c->second.end() && out.size() < cap; ++it) {
      if (!limit.empty() && std::string_view(it->first) >= limit) break;
      out.emplace_back(it->first, it->second);
    }
    return out;
  }

  code::Result<std::vector<std::string>> Contracts() override {
    sync::MutexLock lock(&mu_);
    std::vector<std::string> out;
    for (const auto& [name, space] : now_.state) {
      // A space whose keys were all deleted stays in the map, so it is skipped here.
      if (!space.empty()) out.push_back(name);
    }
    return out;
  }

  code::Result<std::optional<std::string>> Record(std::string_view kind,
                                                  std::string_view key) override {
    sync::MutexLock lock(&mu_);
    return Find(now_.records, kind, key);
  }

  code::Result<std::vector<Item>> Records(std::string_view kind) override {
    sync::MutexLock lock(&mu_);
    std::vector<Item> out;
    auto k = now_.records.find(kind);
    if (k != now_.records.end()) out.assign(k->second.begin(), k->second.end());
    return out;
  }

  code::Err Commit(const Batch& batch) override {
    if (batch.empty()) return code::Err();
    sync::MutexLock lock(&mu_);
    ApplyTo(now_.state, batch.state);
    ApplyTo(now_.records, batch.records);
    return code::Err();
  }

  code::Result<int64_t> Snapshot() override {
    sync::MutexLock lock(&mu_);
    int64_t id = next_snapshot_++;
    snapshots_[id] = now_;
    return id;
  }

  code::Result<bool> Revert(int64_t id) override {
    sync::MutexLock lock(&mu_);
    auto it = snapshots_.find(id);
    if (it == snapshots_.end()) return false;
    // Copied, not moved: the snapshot stays and can be reverted to again.
    now_ = it->second;
    // Snapshots taken after this one are dropped, but next_snapshot_ is not turned back, so their
    // ids are not reused. With snapshots 1, 2 and 3, Revert(2) leaves 1 and 2, and the next
    // Snapshot answers 4.
    snapshots_.erase(std::next(it), snapshots_.end());
    return true;
  }

 private:
  struct Contents {
    Spaces state;
    Spaces records;
  };

  // Returns a copy, which stays valid after the caller releases the lock.
  static std::optional<std::string> Find(const Spaces& spaces, std::string_view name,
                                         std::string_view key) {
    auto s = spaces.find(name);
    if (s == spaces.end()) return std::nullopt;
    auto it = s->second.find(key);
    if (it == s->second.end()) return std::nullopt;
    return it->second;
  }

  sync::Mutex mu_;
  Contents now_ TARVIK_GUARDED_BY(mu_);
  std::map<int64_t, Contents> snapshots_ TARVIK_GUARDED_BY(mu_);
  int64_t next_snapshot_ TARVIK_GUARDED_BY(mu_) = 1;
};

}  // namespace

std::unique_ptr<StateStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

}  // namespace tarvik::devnode
