#include "state/overlay.h"

#include <limits>

namespace tarvik::state {

std::optional<std::string> Overlay::Get(std::string_view key) const {
  auto it = writes_.find(key);
  if (it != writes_.end()) return it->second;
  return committed_.Get(key);
}

void Overlay::Put(std::string_view key, std::string_view value) {
  writes_.insert_or_assign(std::string(key), std::string(value));
}

void Overlay::Delete(std::string_view key) {
  writes_.insert_or_assign(std::string(key), std::nullopt);
}

std::vector<Item> Overlay::Range(std::string_view start, std::string_view limit, size_t cap) const {
  auto in_range = [&](std::string_view key) {
    return key >= start && (limit.empty() || key < limit);
  };
  // Each buffered delete can hide at most one committed item, so asking the
  // committed state for that many more keeps the merged page full. An
  // unbounded cap stays unbounded instead of wrapping around.
  size_t hidden = 0;
  for (auto w = writes_.lower_bound(start); w != writes_.end() && in_range(w->first); ++w) {
    if (!w->second) ++hidden;
  }
  constexpr size_t kNoCap = std::numeric_limits<size_t>::max();
  size_t want = cap > kNoCap - hidden ? kNoCap : cap + hidden;
  std::vector<Item> committed = committed_.Range(start, limit, want);

  std::vector<Item> out;
  auto c = committed.begin();
  auto w = writes_.lower_bound(start);
  while (out.size() < cap) {
    bool w_ok = w != writes_.end() && in_range(w->first);
    bool c_ok = c != committed.end();
    if (!w_ok && !c_ok) break;
    if (w_ok && (!c_ok || w->first <= c->first)) {
      if (c_ok && w->first == c->first) ++c;  // the buffered write shadows it
      if (w->second) out.emplace_back(w->first, *w->second);
      ++w;
    } else {
      out.push_back(std::move(*c));
      ++c;
    }
  }
  return out;
}

}  // namespace tarvik::state
