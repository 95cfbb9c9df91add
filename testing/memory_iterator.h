// MemoryIterator: the Iterator handed out by MemoryContext::NewIterator. It
// walks a list of items fetched on the first Next, as the node's iterator
// sends nothing before that.
//
// The fetch function is called once, on the first Next; it answers the items
// of the range in byte order of key, or the failure that stops the walk. The
// optional handed_out function sees each key as Next hands it out.
// After Next answered false, Key and Value still answer the last item it
// handed out (empty text before the first one). An
// iterator belongs to the call (and the context) that made it and must not
// outlive that context. Not thread-safe.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/context.h"
#include "tarvik/iterator.h"

namespace tarvik::testing {

class MemoryIterator : public code::Iterator {
 public:
  using Items = std::vector<std::pair<std::string, std::string>>;
  using Fetch = std::function<code::Result<Items>()>;
  using HandedOut = std::function<void(const std::string& key)>;

  explicit MemoryIterator(Fetch fetch, HandedOut handed_out = {});

  void Close() override;
  code::Err Error() override;
  std::string Key() override;
  bool Next() override;
  std::string Value() override;

 private:
  Fetch fetch_;
  HandedOut handed_out_;
  bool fetched_ = false;
  Items items_;
  std::size_t next_ = 0;  // index of the item the next Next moves to
  bool on_item_ = false;  // an item was handed out: Key and Value answer items_[next_ - 1]
  code::Err err_;
};

}  // namespace tarvik::testing
