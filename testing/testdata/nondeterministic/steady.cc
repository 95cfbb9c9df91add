/*
 * Adds an argument to a stored total, emits the amount added as an event and answers the new
 * total. Nothing is kept in the object, and the first failure ends the call.
 */
#include <tarvik/args.h>
#include <tarvik/item.h>

#include "nondeterministic.h"

namespace tarvik::testing::testdata {

code::Response NondeterministicContract::Steady(code::Context& ctx) {
  static const code::Item<int64_t> kTotal("total");
  auto by = code::RequiredArg<int64_t>(ctx, "by");
  if (!by.ok()) return code::FailWith(by.err());
  auto total = kTotal.Add(ctx, *by);
  if (!total.ok()) return code::FailWith(total.err());
  if (code::Err e = ctx.EmitEvent("added", std::to_string(*by)); e.failed())
    return code::FailWith(e);
  return code::OK(std::to_string(*total));
}

}  // namespace tarvik::testing::testdata
