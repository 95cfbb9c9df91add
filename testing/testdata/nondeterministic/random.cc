/*
 * Writes a fresh random number on each call, so two runs of one call will almost surely differ.
 */
#include <cstdint>
#include <random>

#include "nondeterministic.h"

namespace tarvik::testing::testdata {

code::Response NondeterministicContract::Random(code::Context& ctx) {
  std::random_device device;
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  uint64_t draw = (uint64_t{device()} << 32) | device();
  return WriteAndAnswer(ctx, "draw", std::to_string(draw));
}

}  // namespace tarvik::testing::testdata
