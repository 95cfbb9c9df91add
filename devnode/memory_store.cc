/*
 * Keeps contract state in process memory as sorted maps, one key space per contract name, so
 * nothing outlasts the store. Every access to the maps holds one mutex, so readers see a write set
 * whole or not at all.
 */
#include <mutex>

#include "devnode/state_store.h"

namespace tarvik::devnode {
namespace {

class MemoryStore : public StateStore {
 public:
  std::optional<std::string> Get(std::string_view contract, std::string_view key) override {
    std::lock_guard lock(mu_);
    auto c = data_.find(contract);
    if (c == data_.end()) return std::nullopt;
    auto it = c->second.find(key);
    if (it == c->second.end()) return std::nullopt;
    return it->second;
  }

  std::vector<Item> Range(std::string_view contract, std::string_view start, std::string_view limit,
                          size_t cap) override {
    std::lock_guard lock(mu_);
    std::vector<Item> out;
    auto c = data_.find(contract);
    if (c == data_.end()) return out;
    for (auto it = c->second.lower_bound(start); it != c->second.end() && out.size() < cap; ++it) {
      // The limit is exclusive, and an empty one means no upper bound: over keys a, b, c, start a
      // with limit c gives a and b.
      if (!limit.empty() && std::string_view(it->first) >= limit) break;
      out.emplace_back(it->first, it->second);
    }
    return out;
  }

  void Apply(std::string_view contract, const WriteSet& writes) override {
    if (writes.empty()) return;
    std::lock_guard lock(mu_);
    auto& space = data_[std::string(contract)];
    for (const auto& [key, value] : writes) {
      if (value) {
        space.insert_or_assign(key, *value);
      } else {
        // An entry without a value is a deletion; erasing an absent key does nothing.
        space.erase(key);
      }
    }
  }

  std::vector<std::string> Contracts() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, space] : data_) {
      // Deletions can leave a space empty but still in the map.
      if (!space.empty()) out.push_back(name);
    }
    return out;
  }

 private:
  std::mutex mu_;
  // std::less<> lets find and lower_bound take a string_view without building a string.
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> data_;
};

}  // namespace

std::unique_ptr<StateStore> NewMemoryStore() { return std::make_unique<MemoryStore>(); }

}  // namespace tarvik::devnode
