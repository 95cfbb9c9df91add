// Result: a value and an error, the answer of an operation that yields a
// value or fails.
//
//   code::Result<std::string> got = ctx.GetObject("k");
//   if (got.err.failed()) return code::Error(got.err);
//   Use(got.value);
#pragma once

#include "tarvik/err.h"

namespace tarvik::code {

// Result: on failure `value` is left default-made and carries nothing.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Err err;
  bool ok() const { return err.ok(); }
};

}  // namespace tarvik::code
