// CallView: one call's view of one contract's key space in a StateStore.
// Writes are buffered in a state::Overlay; reads and ranges see them on top
// of the committed state; Commit applies them to the store at once.
//
//   CallView view(store, "points");
//   view.Put("k", "v");        // not in the store yet
//   view.Get("k");             // "v"
//   view.Commit();             // now it is
//
// The view does not own the store, which must outlive it. Not thread-safe: a
// call makes its system calls one after another (the store itself is safe
// for concurrent use, so views of different calls may share it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devnode/store/state_store.h"
#include "state/overlay.h"

namespace tarvik::devnode {

class CallView {
 public:
  CallView(StateStore& store, std::string contract);
  CallView(const CallView&) = delete;
  CallView& operator=(const CallView&) = delete;

  std::optional<std::string> Get(std::string_view key) const { return overlay_.Get(key); }
  void Put(std::string_view key, std::string_view value) { overlay_.Put(key, value); }
  void Delete(std::string_view key) { overlay_.Delete(key); }
  // Range: at most `cap` items with start <= key < limit of the merged view.
  std::vector<Item> Range(std::string_view start, std::string_view limit, size_t cap) const {
    return overlay_.Range(start, limit, cap);
  }

  const std::string& contract() const { return contract_; }
  const WriteSet& writes() const { return overlay_.writes(); }
  // Commit: applies the buffered writes to the store and forgets them.
  void Commit();

 private:
  // SpaceReader: the committed state of one key space of the store.
  class SpaceReader : public state::Reader {
   public:
    SpaceReader(StateStore& store, const std::string& contract)
        : store_(store), contract_(contract) {}
    std::optional<std::string> Get(std::string_view key) override {
      return store_.Get(contract_, key);
    }
    std::vector<Item> Range(std::string_view start, std::string_view limit, size_t cap) override {
      return store_.Range(contract_, start, limit, cap);
    }

   private:
    StateStore& store_;
    const std::string& contract_;
  };

  StateStore& store_;
  std::string contract_;
  SpaceReader reader_;
  state::Overlay overlay_;
};

}  // namespace tarvik::devnode
