// spine-test-contract: a small contract program for the process tests of the
// runtime. Its operations:
//   Initialize  -> 200 "initialized"
//   Echo        -> 200 with "<method>|<initiator>|<caller>|<k>=<v>,...|<auth,...>"
//   Throw       -> throws std::runtime_error from a nested function
//   Shape       -> exported, but not of the (Context&) -> Response shape
//   Put         -> PutObject(args "key", args "value")
//   Get         -> GetObject(args "key") as the body
//   Status      -> the response status given in args "status" (decimal)
//   Incr        -> reads the decimal number under "counter" (absent: 0) and
//                  writes it back plus one; answers the new value
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tarvik/contract.h"
#include "tarvik/serve.h"

namespace {

using tarvik::code::Context;
using tarvik::code::Response;

[[gnu::noinline]] void FailDeepInside(const std::string& why) {
  throw std::runtime_error("spine test failure: " + why);
}

class SpineContract : public tarvik::code::Contract {
 public:
  Response Initialize(Context& /*ctx*/) override { return tarvik::code::OK("initialized"); }

  Response Echo(Context& ctx) {
    std::string body = ctx.Initiator() + "|" + ctx.Caller() + "|";
    for (const auto& [k, v] : ctx.Args()) body += k + "=" + v + ",";
    body += "|";
    for (const auto& a : ctx.AuthRequire()) body += a + ",";
    return tarvik::code::OK(body);
  }

  Response Throw(Context& ctx) {
    FailDeepInside(ctx.Args()["why"]);
    return tarvik::code::OK("unreachable");
  }

  int Shape() const { return 0; }

  Response Put(Context& ctx) {
    if (tarvik::code::Err e = ctx.PutObject(ctx.Args()["key"], ctx.Args()["value"]); e.failed()) {
      return tarvik::code::Error(e);
    }
    return tarvik::code::OK("stored");
  }

  Response Get(Context& ctx) {
    auto got = ctx.GetObject(ctx.Args()["key"]);
    if (!got.ok()) return tarvik::code::Error(got.err());
    return tarvik::code::OK(got.value());
  }

  Response Status(Context& ctx) {
    Response r;
    r.Status = std::strtoll(ctx.Args()["status"].c_str(), nullptr, 10);
    r.Body = "status";
    return r;
  }

  Response Incr(Context& ctx) {
    auto got = ctx.GetObject("counter");
    long long n = got.ok() ? std::strtoll(got.value().c_str(), nullptr, 10) : 0;
    std::string next = std::to_string(n + 1);
    if (tarvik::code::Err e = ctx.PutObject("counter", next); e.failed()) {
      return tarvik::code::Error(e);
    }
    return tarvik::code::OK(next);
  }

  const tarvik::code::Exports& exports() const override {
    static const tarvik::code::Exports kExports{
        TARVIK_EXPORT(SpineContract, Initialize), TARVIK_EXPORT(SpineContract, Echo),
        TARVIK_EXPORT(SpineContract, Throw),      TARVIK_EXPORT(SpineContract, Shape),
        TARVIK_EXPORT(SpineContract, Put),        TARVIK_EXPORT(SpineContract, Get),
        TARVIK_EXPORT(SpineContract, Status),     TARVIK_EXPORT(SpineContract, Incr),
    };
    return kExports;
  }
};

}  // namespace

int main() {
  SpineContract contract;
  tarvik::driver::Serve(contract);
  return 0;
}
