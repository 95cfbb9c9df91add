// NondeterministicContract: one operation for each way native code can make
// nodes disagree, and one that cannot, for the determinism kit's tests and
// the import check's. Each operation lives in a file of its own, so the
// import check can be shown what one operation's code calls.
//   clock         writes today's date (days since 1970) under "day"
//   counter       counts its calls in the object, writes the count under "count"
//   pointerOrder  walks an unordered_set of pointers, writes the order met under "order"
//   env           writes $NONDETERMINISTIC_MODE (or "unset") under "mode"
//   random        writes a draw of std::random_device under "draw"
//   cached        reads "rate" once per object, writes by * rate under "fee"
//   steady        adds by to "total"; depends on its arguments and state alone
// Every operation but steady answers what it wrote.
#pragma once

#include <tarvik/contract.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::testing::testdata {

class NondeterministicContract : public code::Contract {
 public:
  code::Response Initialize(code::Context&) override { return code::OK(""); }
  code::Response Clock(code::Context& ctx);
  code::Response Counter(code::Context& ctx);
  code::Response PointerOrder(code::Context& ctx);
  code::Response Env(code::Context& ctx);
  code::Response Random(code::Context& ctx);
  code::Response Cached(code::Context& ctx);
  code::Response Steady(code::Context& ctx);

  const code::Exports& exports() const override {
    static const code::Exports kExports{
        TARVIK_EXPORT(NondeterministicContract, Initialize),
        TARVIK_EXPORT(NondeterministicContract, Clock),
        TARVIK_EXPORT(NondeterministicContract, Counter),
        TARVIK_EXPORT(NondeterministicContract, PointerOrder),
        TARVIK_EXPORT(NondeterministicContract, Env),
        TARVIK_EXPORT(NondeterministicContract, Random),
        TARVIK_EXPORT(NondeterministicContract, Cached),
        TARVIK_EXPORT(NondeterministicContract, Steady),
    };
    return kExports;
  }

 private:
  int64_t calls_ = 0;                                      // counter: state the node never sees
  std::optional<int64_t> rate_;                            // cached: read once per object
  std::string shelf_[6] = {"u", "v", "w", "x", "y", "z"};  // pointerOrder: the object's own
};

// Writes `value` under `key` and answers it, or the failure of the write.
code::Response WriteAndAnswer(code::Context& ctx, const std::string& key, const std::string& value);

}  // namespace tarvik::testing::testdata
