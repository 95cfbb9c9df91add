// CallView: one call's view of one contract's key space in a StateStore.
// Writes are buffered in a state::Overlay; reads and ranges see them on top
// of the committed state; Commit applies them to the store at once.
//
//   CallView view(store, "points");
//   view.Put("k", "v");        // not in the store yet
//   view.Get("k");             // "v"
//   view.Commit();             // now it is
//
// A read that meets a failure of the store answers it. The view does not
// own the store, which must outlive it. Not thread-safe: a
// call makes its system calls one after another (the store itself is safe
// for concurrent use, so views of different calls may share it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devnode/store/state_store.h"
#include "state/overlay.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

class CallView {
 public:
  CallView(StateStore& store, std::string contract);
  CallView(const CallView&) = delete;
  CallView& operator=(const CallView&) = delete;

  code::Result<std::optional<std::string>> Get(std::string_view key) const;
  void Put(std::string_view key, std::string_view value) { overlay_.Put(key, value); }
  void Delete(std::string_view key) { overlay_.Delete(key); }
  // Range: at most `cap` items with start <= key < limit of the merged view.
  code::Result<std::vector<Item>> Range(std::string_view start, std::string_view limit,
                                        size_t cap) const;

  const std::string& contract() const { return contract_; }
  const WriteSet& writes() const { return overlay_.writes(); }
  // Commit: applies the buffered writes to the store and forgets them; on
  // a failure of the store they stay buffered.
  code::Err Commit();

 private:
  // SpaceReader: the committed state of one key space of the store. The
  // overlay's reader cannot fail, so it reads nothing on a failure of the
  // store and keeps the failure for the view to answer.
  class SpaceReader : public state::Reader {
   public:
    SpaceReader(StateStore& store, const std::string& contract)
        : store_(store), contract_(contract) {}
    std::optional<std::string> Get(std::string_view key) override;
    std::vector<Item> Range(std::string_view start, std::string_view limit, size_t cap) override;
    // TakeFailure: the first failure met since the last take.
    code::Err TakeFailure() { return std::exchange(failed_, code::Err()); }

   private:
    StateStore& store_;
    const std::string& contract_;
    code::Err failed_;
  };

  StateStore& store_;
  std::string contract_;
  mutable SpaceReader reader_;
  state::Overlay overlay_;
};

}  // namespace tarvik::devnode
