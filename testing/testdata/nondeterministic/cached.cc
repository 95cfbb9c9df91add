#include <tarvik/args.h>
#include <tarvik/item.h>

#include "nondeterministic.h"

namespace tarvik::testing::testdata {

// Right answers, wrong reads: the first call of an object reads "rate", later
// ones use the copy kept in the object. While nobody changes the rate, every
// node writes the same fee, but a warm node's call reads nothing.
code::Response NondeterministicContract::Cached(code::Context& ctx) {
  static const code::Item<int64_t> kRate("rate");
  auto by = code::RequiredArg<int64_t>(ctx, "by");
  if (!by.ok()) return code::FailWith(by.err());
  if (!rate_) {
    auto rate = kRate.Get(ctx);
    if (!rate.ok()) return code::FailWith(rate.err());
    rate_ = rate->value_or(1);
  }
  return WriteAndAnswer(ctx, "fee", std::to_string(*by * *rate_));
}

}  // namespace tarvik::testing::testdata
