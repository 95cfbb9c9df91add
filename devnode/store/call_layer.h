// CallLayer: the pending writes of one call, one CallView per key space it
// touches, stacked either on the committed state (a top-level call) or on
// the layer of the call that made it (a nested call):
//
//   CallLayer outer(store, nullptr, /*read_only=*/false);
//   outer.View("a").Put("k", "1");
//   CallLayer inner(store, &outer, false);   // a nested call
//   inner.View("a").Get("k");                // "1": reads through its caller
//   inner.Finish(true);                      // joins outer's pending writes
//   outer.Finish(true);                      // now the store has them
//
// Finish(true) hands the writes on (to the caller's layer, or to the
// committed state for a top-level call); Finish(false), and any finish of a
// read-only call, drops them. A nested call's writes therefore take effect
// only with the success of every call above it.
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

#include "devnode/store/call_view.h"
#include "devnode/store/state_store.h"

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
  // Finish: hands the pending writes on when `succeeded` and the layer may
  // write; otherwise drops them. The layer is empty afterwards. Handing
  // them to a caller's layer cannot fail; handing them to the committed
  // state answers the store's failure (what a failed commit held is lost).
  code::Err Finish(bool succeeded);

 private:
  class ParentStore;

  bool read_only_;
  std::unique_ptr<ParentStore> parent_store_;  // set for a nested call
  StateStore* store_;                          // the committed state, or *parent_store_
  std::map<std::string, std::unique_ptr<CallView>, std::less<>> views_;
};

}  // namespace tarvik::devnode
