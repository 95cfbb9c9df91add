// BrokenCounter: a contract with a planted fault, for the invariant kit's
// own tests. Named counters and their total:
//   inc name=<n> by=<k>   adds k (1..) to counter n and to the total
//   dec name=<n> by=<k>   takes k from counter n and from the total; a counter
//                         that would go below zero stops at zero, yet the
//                         total still loses all of k (the fault: the total
//                         then disagrees with the sum of the counters)
// The fault needs a counter that exists, so the shortest failing sequence
// has two steps: inc name=a by=1, then dec name=a by=2.
#pragma once

#include <tarvik/args.h>
#include <tarvik/contract.h>
#include <tarvik/map.h>

#include <cstdint>
#include <string>

namespace tarvik::testing::testdata {

class BrokenCounter : public code::Contract {
 public:
  // Counters live under "n/", the total under "total".
  static inline const code::Map<std::string, int64_t> kCounters{"n/"};
  static inline const code::Map<std::string, int64_t> kTotal{""};

  code::Response Initialize(code::Context&) override { return code::OK(""); }

  code::Response Inc(code::Context& ctx) { return Change(ctx, +1); }
  code::Response Dec(code::Context& ctx) { return Change(ctx, -1); }

  const code::Exports& exports() const override {
    static const code::Exports kExports{TARVIK_EXPORT(BrokenCounter, Initialize),
                                        TARVIK_EXPORT(BrokenCounter, Inc),
                                        TARVIK_EXPORT(BrokenCounter, Dec)};
    return kExports;
  }

 private:
  static code::Response Change(code::Context& ctx, int sign) {
    auto name = code::RequiredArg<std::string>(ctx, "name");
    if (!name.ok()) return code::FailWith(name.err());
    auto by = code::RequiredArg<int64_t>(ctx, "by");
    if (!by.ok()) return code::FailWith(by.err());
    if (*by < 1 || *by > 1000000) return code::Fail("bad by: give 1 to 1000000");
    auto count = kCounters.Get(ctx, *name);
    if (!count.ok()) return code::FailWith(count.err());
    if (sign < 0 && !count->has_value()) return code::Fail("no counter " + *name);
    int64_t now = count->value_or(0) + sign * *by;
    if (now < 0) now = 0;
    if (auto err = kCounters.Set(ctx, *name, now); err.failed()) return code::FailWith(err);
    if (auto total = kTotal.Add(ctx, "total", sign * *by); !total.ok()) {
      return code::FailWith(total.err());
    }
    return code::OK("");
  }
};

}  // namespace tarvik::testing::testdata
