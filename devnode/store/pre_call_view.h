// PreCallView: the committed state as it was before one commit, while that
// commit is the last one made: the keys it changed answer the values they had
// before it (or absence), every other read goes to the store as it is.
//
//   WriteSet before = {{"k", std::nullopt}};          // "k" was absent
//   PreCallView view(store, {{"points", before}});
//   view.Get("points", "k");                          // absent, whatever the store holds now
//
// It answers reads only: Commit, Snapshot and Revert are refused. It does
// not own the store, which must outlive it and take no other commit while
// it is read.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "devnode/store/state_store.h"

namespace tarvik::devnode {

class PreCallView final : public StateStore {
 public:
  // `before`: by contract, each key the commit changed and its value before
  // it (nullopt: the key was absent).
  PreCallView(StateStore& store, std::map<std::string, WriteSet, std::less<>> before);

  code::Result<std::optional<std::string>> Get(std::string_view contract,
                                               std::string_view key) override;
  code::Result<std::vector<Item>> Range(std::string_view contract, std::string_view start,
                                        std::string_view limit, size_t cap) override;
  code::Result<std::vector<std::string>> Contracts() override { return store_.Contracts(); }
  code::Result<std::optional<std::string>> Record(std::string_view kind,
                                                  std::string_view key) override {
    return store_.Record(kind, key);
  }
  code::Result<std::vector<Item>> Records(std::string_view kind) override {
    return store_.Records(kind);
  }
  code::Err Commit(const Batch& batch) override;
  code::Result<int64_t> Snapshot() override;
  code::Result<bool> Revert(int64_t id) override;

 private:
  StateStore& store_;
  std::map<std::string, WriteSet, std::less<>> before_;
};

}  // namespace tarvik::devnode
