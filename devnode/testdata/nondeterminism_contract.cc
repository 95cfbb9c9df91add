// nondeterminism-test-contract: a contract program with one mistake of each
// kind that makes a chain's nodes disagree, for the tests of devnode's
// determinism check, and one operation without any:
//   Clock         writes the time in whole seconds to "clock"
//   Counter       adds one to a counter kept in the contract object, writes it to "counter"
//   PointerOrder  walks an unordered_set of pointers to objects it allocates, writes the
//                 objects' indices in the set's order to "order"
//   Env           writes getenv("TZ") (or "unset") to "tz"
//   Random        writes a number from std::random_device to "random"
//   EnvCall       calls Put on contract `to` with key "tz" and getenv("TZ") as the value
//   Steady        reads "steady" (absent: 0), writes it plus one, emits event "stepped"
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tarvik/contract.h"
#include "tarvik/serve.h"

namespace {

using tarvik::code::Context;
using tarvik::code::Response;

std::string Tz() {
  const char* tz = std::getenv("TZ");
  return tz == nullptr ? "unset" : tz;
}

class Nondeterminism : public tarvik::code::Contract {
 public:
  Response Initialize(Context&) override { return tarvik::code::OK(""); }

  Response Clock(Context& ctx) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return Write(ctx, "clock", std::to_string(now.count()));
  }

  Response Counter(Context& ctx) { return Write(ctx, "counter", std::to_string(++counter_)); }

  Response PointerOrder(Context& ctx) {
    // Enough objects that the set's buckets (a prime count) tell apart
    // almost every address layout.
    constexpr int kObjects = 200;
    std::vector<std::unique_ptr<int>> objects;
    std::unordered_set<const int*> set;
    for (int i = 0; i < kObjects; ++i) {
      objects.push_back(std::make_unique<int>(i));
      set.insert(objects.back().get());
    }
    std::string order;
    for (const int* p : set) order += (order.empty() ? "" : ",") + std::to_string(*p);
    return Write(ctx, "order", order);
  }

  Response Env(Context& ctx) { return Write(ctx, "tz", Tz()); }

  Response Random(Context& ctx) {
    std::random_device device;
    return Write(ctx, "random", std::to_string(device()));
  }

  Response EnvCall(Context& ctx) {
    auto r = ctx.Call("native", ctx.Args()["to"], "Put", {{"key", "tz"}, {"value", Tz()}});
    if (!r.ok()) return Error(r.err());
    return r.value();
  }

  Response Steady(Context& ctx) {
    auto got = ctx.GetObject("steady");
    long long n = got.ok() ? std::stoll(got.value()) : 0;
    std::string next = std::to_string(n + 1);
    if (auto e = ctx.EmitEvent("stepped", next); e.failed()) return Error(e);
    return Write(ctx, "steady", next);
  }

  const tarvik::code::Exports& exports() const override {
    static const tarvik::code::Exports kExports{
        TARVIK_EXPORT(Nondeterminism, Initialize), TARVIK_EXPORT(Nondeterminism, Clock),
        TARVIK_EXPORT(Nondeterminism, Counter),    TARVIK_EXPORT(Nondeterminism, PointerOrder),
        TARVIK_EXPORT(Nondeterminism, Env),        TARVIK_EXPORT(Nondeterminism, Random),
        TARVIK_EXPORT(Nondeterminism, EnvCall),    TARVIK_EXPORT(Nondeterminism, Steady),
    };
    return kExports;
  }

 private:
  static Response Write(Context& ctx, const std::string& key, const std::string& value) {
    if (auto e = ctx.PutObject(key, value); e.failed()) return Error(e);
    return tarvik::code::OK(value);
  }

  long long counter_ = 0;
};

}  // namespace

int main() {
  Nondeterminism contract;
  tarvik::driver::Serve(contract);
  return 0;
}
