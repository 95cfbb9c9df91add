// MemoryState: the committed state of one contract for unit tests, an
// in-memory ordered map of raw-byte keys and values in byte order.
//
//   tarvik::testing::MemoryState state;
//   state.Put("k", "v");                      // a fixture, committed at once
//   tarvik::testing::MemoryContext ctx(state);  // a call over it
//   ...
//   EXPECT_EQ(state.Dump(), want);
//
// Calls read it through a MemoryContext and change it only when their
// response succeeds (<tarvik/testing/memory_context.h>). An absent key answers
// GetObject with a NotFound failure, as the node does.
//
// Safe for concurrent use: many contexts, on many threads, may share one
// MemoryState. Every method is one atomic step.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::testing {

class MemoryState {
 public:
  MemoryState();
  ~MemoryState();
  MemoryState(const MemoryState&) = delete;
  MemoryState& operator=(const MemoryState&) = delete;

  std::optional<std::string> Get(std::string_view key) const;
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  std::map<std::string, std::string> Dump() const;
  // Range: at most `cap` items with start <= key < limit, ascending; an empty
  // limit means no upper bound.
  std::vector<std::pair<std::string, std::string>> Range(std::string_view start,
                                                         std::string_view limit, size_t cap) const;

  // Apply: puts (value set) and deletes (nullopt) in one step.
  void Apply(const std::map<std::string, std::optional<std::string>>& writes);

 private:
  // The map and the lock that guards it live in the source file: the lock's
  // annotated type is internal to the library.
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace tarvik::testing
