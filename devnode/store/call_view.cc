/*
 * Reads go through the overlay, which falls back on the reader for committed data. The reader
 * cannot return an error, so it keeps one aside and Get or Range collects it as soon as the
 * overlay returns. Writes reach the store only in Commit, as one Apply for this contract.
 */
#include "devnode/store/call_view.h"

#include <utility>

namespace tarvik::devnode {

std::optional<std::string> CallView::SpaceReader::Get(std::string_view key) {
  code::Result<std::optional<std::string>> value = store_.Get(contract_, key);
  if (value.ok()) return std::move(*value);
  // A single overlay call may read more than once; the first failure is kept, not overwritten by
  // later ones.
  if (failed_.ok()) failed_ = value.err();
  return std::nullopt;
}

std::vector<Item> CallView::SpaceReader::Range(std::string_view start, std::string_view limit,
                                               size_t cap) {
  code::Result<std::vector<Item>> items = store_.Range(contract_, start, limit, cap);
  if (items.ok()) return std::move(*items);
  if (failed_.ok()) failed_ = items.err();
  return {};
}

CallView::CallView(StateStore& store, std::string contract)
    : store_(store),
      contract_(std::move(contract)),
      reader_(store_, contract_),
      overlay_(reader_) {}

code::Result<std::optional<std::string>> CallView::Get(std::string_view key) const {
  std::optional<std::string> value = overlay_.Get(key);
  // An absent key and a failed read both give nullopt, so the failure must be taken before the
  // value is trusted.
  if (code::Err failed = reader_.TakeFailure(); failed.failed()) return failed;
  return value;
}

code::Result<std::vector<Item>> CallView::Range(std::string_view start, std::string_view limit,
                                                size_t cap) const {
  std::vector<Item> items = overlay_.Range(start, limit, cap);
  if (code::Err failed = reader_.TakeFailure(); failed.failed()) return failed;
  return items;
}

code::Err CallView::Commit() {
  if (code::Err failed = store_.Apply(contract_, overlay_.writes()); failed.failed()) return failed;
  // Reached only once the store has accepted the writes, so a failed commit can be tried again.
  overlay_.Clear();
  return code::Err();
}

}  // namespace tarvik::devnode
