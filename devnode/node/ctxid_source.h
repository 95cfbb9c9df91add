// CtxidSource: the context ids a node hands out, drawn so that no id tells
// another (see the class).
#pragma once

#include <cstdint>

namespace tarvik::devnode {

// CtxidSource: context ids 1..2^63-1 in an order fixed by a random key: a
// keyed permutation of a counter, so no id repeats (without remembering the
// ones handed out) and none tells the next. Not thread-safe.
class CtxidSource {
 public:
  CtxidSource();  // keyed from the system's random source
  explicit CtxidSource(uint64_t seed);
  int64_t Next();

 private:
  uint64_t Permute(uint64_t x) const;
  uint64_t keys_[8];
  uint64_t counter_ = 0;
};

}  // namespace tarvik::devnode
