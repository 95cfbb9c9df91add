/*
 * Layers one contract's uncommitted writes over the store. Put and Delete touch only the buffer,
 * where a key mapped to nullopt marks a deletion; Get and Range consult the buffer before the
 * store, so a call sees its own writes. Commit hands the buffer to the store in one Apply, then
 * empties it.
 */
#include "devnode/state_store.h"

namespace tarvik::devnode {

CallView::CallView(StateStore& store, std::string contract)
    : store_(store), contract_(std::move(contract)) {}

std::optional<std::string> CallView::Get(std::string_view key) const {
  auto it = writes_.find(key);
  // A buffered delete ends the lookup here with nullopt, so the committed value beneath it stays
  // hidden.
  if (it != writes_.end()) return it->second;
  return store_.Get(contract_, key);
}

void CallView::Put(std::string_view key, std::string_view value) {
  writes_.insert_or_assign(std::string(key), std::string(value));
}

void CallView::Delete(std::string_view key) {
  writes_.insert_or_assign(std::string(key), std::nullopt);
}

std::vector<Item> CallView::Range(std::string_view start, std::string_view limit,
                                  size_t cap) const {
  auto in_range = [&](std::string_view key) {
    return key >= start && (limit.empty() || key < limit);
  };
  // Each buffered delete can hide at most one committed item, so asking the
  // store for that many more keeps the merged page full.
  size_t hidden = 0;
  for (const auto& [key, value] : writes_) {
    if (!value && in_range(key)) ++hidden;
  }
  // With cap 2, committed a, b, c and a buffered delete of a, this asks for 3 and the page becomes
  // b, c.
  std::vector<Item> committed = store_.Range(contract_, start, limit, cap + hidden);

  std::vector<Item> out;
  auto c = committed.begin();
  auto w = writes_.lower_bound(start);
  auto w_end = writes_.end();
  while (out.size() < cap) {
    bool w_ok = w != w_end && in_range(w->first);
    bool c_ok = c != committed.end();
    if (!w_ok && !c_ok) break;
    // Both sides are in key order, so taking the smaller head keeps the output sorted.
    if (w_ok && (!c_ok || w->first <= c->first)) {
      if (c_ok && w->first == c->first) ++c;  // the buffered write shadows it
      if (w->second) out.emplace_back(w->first, *w->second);
      ++w;
    } else {
      out.push_back(*c);
      ++c;
    }
  }
  return out;
}

void CallView::Commit() {
  store_.Apply(contract_, writes_);
  writes_.clear();
}

}  // namespace tarvik::devnode
