#include "devnode/node/ctxid_source.h"

#include <sys/random.h>

#include <random>

namespace tarvik::devnode {
namespace {

// Mix: a 64-bit finaliser; each output bit depends on every input bit.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

CtxidSource::CtxidSource() {
  if (getrandom(keys_, sizeof keys_, 0) != static_cast<ssize_t>(sizeof keys_)) {
    std::random_device device;
    for (uint64_t& k : keys_) k = (uint64_t{device()} << 32) ^ device();
  }
}

CtxidSource::CtxidSource(uint64_t seed) {
  for (uint64_t& k : keys_) k = seed = Mix(seed);
}

uint64_t CtxidSource::Permute(uint64_t x) const {
  // A balanced Feistel network over the two 32-bit halves: a permutation of
  // 64-bit numbers whatever the round function.
  uint64_t left = x >> 32;
  uint64_t right = x & 0xffffffffULL;
  for (uint64_t key : keys_) {
    uint64_t next = left ^ (Mix(right ^ key) >> 32);
    left = right;
    right = next;
  }
  return (left << 32) | right;
}

int64_t CtxidSource::Next() {
  // Walking the permutation's cycle until it lands in 1..2^63-1 keeps it a
  // permutation of that range: each counter value still gets an id of its own.
  uint64_t id = Permute(++counter_);
  while (id == 0 || (id >> 63) != 0) id = Permute(id);
  return static_cast<int64_t>(id);
}

}  // namespace tarvik::devnode
