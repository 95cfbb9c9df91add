/*
 * Shared last step of the operations that store one value; success is answered only once the write
 * has gone through.
 */
#include "nondeterministic.h"

namespace tarvik::testing::testdata {

code::Response WriteAndAnswer(code::Context& ctx, const std::string& key,
                              const std::string& value) {
  if (code::Err e = ctx.PutObject(key, value); e.failed()) return code::FailWith(e);
  return code::OK(value);
}

}  // namespace tarvik::testing::testdata
