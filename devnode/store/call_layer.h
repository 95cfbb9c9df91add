// CallLayer: what one call changed, pending: its writes, one CallView per key
// space it touches, and the native transfers it made; stacked either on the
// committed state (a top-level call) or on the layer of the call that made it
// (a nested call):
//
//   CallLayer outer(store, nullptr, /*read_only=*/false);
//   outer.View("a").Put("k", "1");
//   CallLayer inner(store, &outer, false);   // a nested call
//   inner.View("a").Get("k");                // "1": reads through its caller
//   inner.Finish(true);                      // joins outer's pending writes
//   outer.Finish(true);                      // now the store has them
//
// Finish(true) hands the writes and transfers on (to the caller's layer, or,
// for a top-level call, the writes to the committed state); Finish(false),
// and any finish of a read-only call, drops them. A nested call's changes
// therefore take effect only with the success of every call above it. The
// committed state has no place for transfers: the owner of a top-level call
// applies them itself (Moved) before it finishes the layer.
//
// A layer does not own the store or its parent; both must outlive it. Not
// thread-safe: the owner serialises access (the node serves a call's system
// calls under its lock).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devnode/store/call_view.h"
#include "devnode/store/state_store.h"
#include "devnode/store/transfer.h"

namespace tarvik::devnode {

class CallLayer {
 public:
  // CallLayer: over `committed` when `parent` is null, else over `parent`'s
  // pending writes. A `read_only` layer never hands its writes on.
  CallLayer(StateStore& committed, CallLayer* parent, bool read_only);
  ~CallLayer();
  CallLayer(const CallLayer&) = delete;
  CallLayer& operator=(const CallLayer&) = delete;

  // View: the pending writes to the key space `space`, made on first use (a
  // call writes its own space; nested calls it made may add others).
  CallView& View(std::string_view space);
  // Writes: the pending writes of every key space, as one batch (none for
  // a read-only layer). The owner of a top-level call commits them with
  // what else the call changed, then finishes the layer without handing
  // them on.
  Batch Writes() const;
  // Moved: the pending transfers that go with Writes() (none for a
  // read-only layer), for the owner of a top-level call to apply.
  std::vector<RecordedTransfer> Moved() const {
    return read_only_ ? std::vector<RecordedTransfer>() : transfers_;
  }
  // AddTransfer: a transfer the call made, pending like its writes.
  void AddTransfer(RecordedTransfer transfer) { transfers_.push_back(std::move(transfer)); }
  // Transfers: the pending transfers, the call's own and those its nested
  // calls handed on, in the order they were made; a read-only layer's too,
  // which count while it runs.
  const std::vector<RecordedTransfer>& Transfers() const { return transfers_; }
  // Finish: hands the pending writes and transfers on when `succeeded` and
  // the layer may write; otherwise drops them. The layer is empty afterwards. Handing
  // them to a caller's layer cannot fail; handing them to the committed
  // state answers the store's failure (what a failed commit held is lost).
  code::Err Finish(bool succeeded);

 private:
  class ParentStore;

  bool read_only_;
  CallLayer* parent_;                          // null for a top-level call
  std::unique_ptr<ParentStore> parent_store_;  // set for a nested call
  StateStore* store_;                          // the committed state, or *parent_store_
  std::map<std::string, std::unique_ptr<CallView>, std::less<>> views_;
  std::vector<RecordedTransfer> transfers_;
};

}  // namespace tarvik::devnode
