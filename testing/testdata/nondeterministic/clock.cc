#include <chrono>

#include "nondeterministic.h"

namespace tarvik::testing::testdata {

// A date, as an expiry check would take it: two runs of one call a moment
// apart read the same day, two nodes need not.
code::Response NondeterministicContract::Clock(code::Context& ctx) {
  auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return WriteAndAnswer(ctx, "day", std::to_string(days.time_since_epoch().count()));
}

}  // namespace tarvik::testing::testdata
