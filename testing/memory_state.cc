#include "tarvik/testing/memory_state.h"

namespace tarvik::testing {

std::optional<std::string> MemoryState::Get(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void MemoryState::Put(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  data_.insert_or_assign(std::string(key), std::string(value));
}

void MemoryState::Delete(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(key);
  if (it != data_.end()) data_.erase(it);
}

std::map<std::string, std::string> MemoryState::Dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {data_.begin(), data_.end()};
}

std::vector<std::pair<std::string, std::string>> MemoryState::Range(std::string_view start,
                                                                    std::string_view limit,
                                                                    size_t cap) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = data_.lower_bound(start); it != data_.end() && out.size() < cap; ++it) {
    if (!limit.empty() && std::string_view(it->first) >= limit) break;
    out.emplace_back(it->first, it->second);
  }
  return out;
}

void MemoryState::Apply(const std::map<std::string, std::optional<std::string>>& writes) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, value] : writes) {
    if (value) {
      data_.insert_or_assign(key, *value);
    } else {
      data_.erase(key);
    }
  }
}

}  // namespace tarvik::testing
