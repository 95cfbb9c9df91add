#include "testing/memory_iterator.h"

namespace tarvik::testing {

MemoryIterator::MemoryIterator(Fetch fetch, HandedOut handed_out)
    : fetch_(std::move(fetch)), handed_out_(std::move(handed_out)) {}

void MemoryIterator::Close() {}

code::Err MemoryIterator::Error() { return err_; }

std::string MemoryIterator::Key() { return on_item_ ? items_[next_ - 1].first : std::string(); }

std::string MemoryIterator::Value() { return on_item_ ? items_[next_ - 1].second : std::string(); }

bool MemoryIterator::Next() {
  if (!fetched_) {
    fetched_ = true;
    code::Result<Items> r = fetch_();
    if (!r.ok()) {
      err_ = r.err();
    } else {
      items_ = std::move(r.value());
    }
  }
  // The end of the walk, or its failure, leaves the last item handed out
  // current, as the node-backed iterator does.
  if (err_.failed() || next_ >= items_.size()) return false;
  ++next_;
  on_item_ = true;
  if (handed_out_) handed_out_(items_[next_ - 1].first);
  return true;
}

}  // namespace tarvik::testing
