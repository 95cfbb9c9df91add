/*
 * Keeps a call's changes in one CallView per key space until the call ends. A top-level layer's
 * views sit on the committed store; a nested layer's sit on a ParentStore, which passes reads to
 * the caller's views and replays commits into them. Reads therefore fall through the chain of
 * callers, while writes climb one layer at each successful Finish.
 */
#include "devnode/store/call_layer.h"

namespace tarvik::devnode {

// ParentStore: the caller's layer seen as a StateStore, so that a nested
// call's views read through the caller's pending writes and, when it
// succeeds, hand their writes to the caller instead of to the committed state.
class CallLayer::ParentStore : public StateStore {
 public:
  explicit ParentStore(CallLayer& parent) : parent_(parent) {}

  code::Result<std::optional<std::string>> Get(std::string_view contract,
                                               std::string_view key) override {
    return parent_.View(contract).Get(key);
  }
  code::Result<std::vector<Item>> Range(std::string_view contract, std::string_view start,
                                        std::string_view limit, size_t cap) override {
    return parent_.View(contract).Range(start, limit, cap);
  }
  code::Err Commit(const Batch& batch) override {
    for (const auto& [contract, writes] : batch.state) {
      CallView& view = parent_.View(contract);
      for (const auto& [key, value] : writes) {
        if (value) {
          view.Put(key, *value);
        } else {
          view.Delete(key);
        }
      }
    }
    return code::Err();
  }
  // A call sees the state only; the node's records, and snapshots, are not
  // its business.
  code::Result<std::vector<std::string>> Contracts() override { return std::vector<std::string>(); }
  code::Result<std::optional<std::string>> Record(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  code::Result<std::vector<Item>> Records(std::string_view) override { return std::vector<Item>(); }
  code::Result<int64_t> Snapshot() override {
    return code::Err::New("a call's layer takes no snapshot");
  }
  code::Result<bool> Revert(int64_t) override { return false; }

 private:
  CallLayer& parent_;
};

CallLayer::CallLayer(StateStore& committed, CallLayer* parent, bool read_only)
    : read_only_(read_only), parent_(parent), store_(&committed) {
  if (parent != nullptr) {
    parent_store_ = std::make_unique<ParentStore>(*parent);
    store_ = parent_store_.get();
  }
}

// Defined here because destroying parent_store_ needs the complete ParentStore type.
CallLayer::~CallLayer() = default;

CallView& CallLayer::View(std::string_view space) {
  auto it = views_.find(space);
  if (it == views_.end()) {
    // The map holds pointers, so a reference handed out earlier stays valid when more spaces are
    // added, until Finish clears them.
    it = views_.emplace(std::string(space), std::make_unique<CallView>(*store_, std::string(space)))
             .first;
  }
  return *it->second;
}

Batch CallLayer::Writes() const {
  Batch batch;
  if (read_only_) return batch;
  for (const auto& [space, view] : views_) {
    // A space that was only read has a view too, but nothing to write, so it is left out.
    if (!view->writes().empty()) batch.state.emplace(space, view->writes());
  }
  return batch;
}

code::Err CallLayer::Finish(bool succeeded) {
  code::Err failed;
  if (succeeded && !read_only_) {
    for (auto& [space, view] : views_) {
      // Every view is committed even after one fails, and the first error is the one answered.
      if (code::Err e = view->Commit(); e.failed() && failed.ok()) failed = e;
    }
    if (parent_ != nullptr) {
      // Appended after what the caller already has, which keeps the transfers in the order they
      // were made.
      parent_->transfers_.insert(parent_->transfers_.end(), transfers_.begin(), transfers_.end());
    }
  }
  views_.clear();
  transfers_.clear();
  return failed;
}

}  // namespace tarvik::devnode
