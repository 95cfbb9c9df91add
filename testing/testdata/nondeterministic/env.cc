/*
 * Writes an environment variable of the process, so nodes started with different environments
 * write different state.
 */
#include <cstdlib>

#include "nondeterministic.h"

namespace tarvik::testing::testdata {

code::Response NondeterministicContract::Env(code::Context& ctx) {
  const char* mode = std::getenv("NONDETERMINISTIC_MODE");
  return WriteAndAnswer(ctx, "mode", mode != nullptr ? mode : "unset");
}

}  // namespace tarvik::testing::testdata
