/*
 * Writes a count kept in the object, so the result depends on that object's earlier calls.
 */
#include "nondeterministic.h"

namespace tarvik::testing::testdata {

code::Response NondeterministicContract::Counter(code::Context& ctx) {
  ++calls_;
  return WriteAndAnswer(ctx, "count", std::to_string(calls_));
}

}  // namespace tarvik::testing::testdata
