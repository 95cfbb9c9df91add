/*
 * A key-value store in memory: an ordered map and the mutex that guards it, both held in Impl.
 * Every read and write of the map runs under that lock, and reads return copies, so a caller holds
 * nothing that points into the map. Each call is atomic by itself, but a Get followed by a Put is
 * not.
 */
#include "tarvik/testing/memory_state.h"

#include "sync/mutex.h"

namespace tarvik::testing {

struct MemoryState::Impl {
  sync::Mutex mu;
  // std::less<> lets find and lower_bound take a string_view without building a std::string first.
  std::map<std::string, std::string, std::less<>> data TARVIK_GUARDED_BY(mu);
};

MemoryState::MemoryState() : impl_(std::make_unique<Impl>()) {}

MemoryState::~MemoryState() = default;

std::optional<std::string> MemoryState::Get(std::string_view key) const {
  sync::MutexLock lock(&impl_->mu);
  auto it = impl_->data.find(key);
  if (it == impl_->data.end()) return std::nullopt;
  return it->second;
}

void MemoryState::Put(std::string_view key, std::string_view value) {
  sync::MutexLock lock(&impl_->mu);
  impl_->data.insert_or_assign(std::string(key), std::string(value));
}

void MemoryState::Delete(std::string_view key) {
  sync::MutexLock lock(&impl_->mu);
  auto it = impl_->data.find(key);
  if (it != impl_->data.end()) impl_->data.erase(it);
}

std::map<std::string, std::string> MemoryState::Dump() const {
  sync::MutexLock lock(&impl_->mu);
  // Copied by iterators because a map ordered by std::less<> is a different type from the one
  // returned.
  return {impl_->data.begin(), impl_->data.end()};
}

std::vector<std::pair<std::string, std::string>> MemoryState::Range(std::string_view start,
                                                                    std::string_view limit,
                                                                    size_t cap) const {
  sync::MutexLock lock(&impl_->mu);
  std::vector<std::pair<std::string, std::string>> out;
  // The cap is tested before an item is added, so a cap of 0 gives an empty list. The limit itself
  // is left out, and an empty limit means no upper bound.
  for (auto it = impl_->data.lower_bound(start); it != impl_->data.end() && out.size() < cap;
       ++it) {
    if (!limit.empty() && std::string_view(it->first) >= limit) break;
    out.emplace_back(it->first, it->second);
  }
  return out;
}

// One lock covers the whole batch, so other threads see all of it or none. An empty optional
// deletes the key, and an empty string is stored as a value.
void MemoryState::Apply(const std::map<std::string, std::optional<std::string>>& writes) {
  sync::MutexLock lock(&impl_->mu);
  for (const auto& [key, value] : writes) {
    if (value) {
      impl_->data.insert_or_assign(key, *value);
    } else {
      impl_->data.erase(key);
    }
  }
}

}  // namespace tarvik::testing
