#include "exec/kv_iterator.h"

#include <utility>

namespace tarvik::exec {

kvIterator::kvIterator(std::shared_ptr<contractContext> c, std::string_view start,
                       std::string_view limit)
    : c_(std::move(c)), start_(start), limit_(limit) {}

void kvIterator::Close() {}

code::Err kvIterator::Error() { return err_; }

std::string kvIterator::Key() { return curBuf_ ? curBuf_->key() : std::string(); }

std::string kvIterator::Value() { return curBuf_ ? curBuf_->value() : std::string(); }

bool kvIterator::Next() {
  if (end_ || err_.failed()) return false;
  if (curIdx_ >= buf_.size()) {
    Load();
    if (end_ || err_.failed()) return false;
  }
  curBuf_ = buf_.Get(curIdx_);
  ++curIdx_;
  return true;
}

void kvIterator::Load() {
  buf_.Clear();
  curIdx_ = 0;

  contract::sdk::IteratorRequest request;
  request.set_start(start_);
  request.set_limit(limit_);
  request.set_cap(MAX_ITERATOR_CAP);
  contract::sdk::IteratorResponse reply;
  if (code::Err e = c_->Syscall("NewIterator", request, &reply); e.failed()) {
    err_ = std::move(e);
    return;
  }
  if (reply.items().empty()) {
    end_ = true;
    return;
  }
  // The next page starts at the last key followed by one 0x00 byte: the least
  // key above it, so nothing is fetched twice and nothing is skipped (keys
  // that extend the last key with 0x00, as composite keys such as
  // "M" + name + 0x00 + key do, would be lost starting at 0x01).
  start_ = reply.items(reply.items_size() - 1).key();
  start_.push_back('\0');
  buf_.Swap(reply.mutable_items());
}

std::unique_ptr<kvIterator> newKvIterator(std::shared_ptr<contractContext> c,
                                          std::string_view start, std::string_view limit) {
  return std::make_unique<kvIterator>(std::move(c), start, limit);
}

}  // namespace tarvik::exec
