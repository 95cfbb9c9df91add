/*
 * Lays the earlier values of the changed keys over a store that already holds the new ones. Get
 * looks in before_ first and asks the store only for keys not listed there. Range has to merge the
 * two sources, while the calls that would alter the store answer an error without reaching it.
 */
#include "devnode/store/pre_call_view.h"

#include <algorithm>
#include <utility>

namespace tarvik::devnode {

PreCallView::PreCallView(StateStore& store, std::map<std::string, WriteSet, std::less<>> before)
    : store_(store), before_(std::move(before)) {}

code::Result<std::optional<std::string>> PreCallView::Get(std::string_view contract,
                                                          std::string_view key) {
  if (auto space = before_.find(contract); space != before_.end()) {
    // A listed key ends the search even when its value is nullopt; going on to the store would
    // show a key the commit added.
    if (auto it = space->second.find(key); it != space->second.end()) return it->second;
  }
  return store_.Get(contract, key);
}

code::Result<std::vector<Item>> PreCallView::Range(std::string_view contract,
                                                   std::string_view start, std::string_view limit,
                                                   size_t cap) {
  auto space = before_.find(contract);
  if (space == before_.end()) return store_.Range(contract, start, limit, cap);
  const WriteSet& before = space->second;
  auto first = before.lower_bound(start);
  auto last = limit.empty() ? before.end() : before.lower_bound(limit);
  size_t changed = static_cast<size_t>(std::distance(first, last));
  // Every changed key the store answers is set aside, so asking for that
  // many more still gives the first `cap` of the others.
  code::Result<std::vector<Item>> now =
      store_.Range(contract, start, limit, cap > SIZE_MAX - changed ? SIZE_MAX : cap + changed);
  if (!now.ok()) return now.err();
  // Say b was changed, c added and e deleted, and the store holds a, b, c and d. A cap of 2 over
  // the whole range asks for 5 items and gets those four; a and d are kept, the old b and e are
  // added, and sorting and cutting leaves a and b.
  std::vector<Item> items;
  for (Item& item : *now) {
    if (before.find(item.first) == before.end()) items.push_back(std::move(item));
  }
  for (auto it = first; it != last; ++it) {
    if (it->second) items.emplace_back(it->first, *it->second);
  }
  // The old values were appended after the store's items, so the order must be restored before the
  // cut to cap, or the wrong keys would be dropped.
  std::sort(items.begin(), items.end(),
            [](const Item& a, const Item& b) { return a.first < b.first; });
  if (items.size() > cap) items.resize(cap);
  return items;
}

code::Err PreCallView::Commit(const Batch&) {
  return code::Err::New("a view of the state before a call takes no writes");
}

code::Result<int64_t> PreCallView::Snapshot() {
  return code::Err::New("a view of the state before a call takes no snapshots");
}

code::Result<bool> PreCallView::Revert(int64_t) {
  return code::Err::New("a view of the state before a call cannot be reverted");
}

}  // namespace tarvik::devnode
