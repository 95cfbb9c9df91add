// relay-test-contract: a contract program for devnode's tests. Its
// operations (every one answers 500 after doing its work when the argument
// "fail" is set, and the status N when "status" is N, so that a test can see
// what a call that ends so leaves behind):
//   Put      key, value           -> PutObject
//   Get      key                  -> the stored value as the body
//   Incr     key                  -> reads a decimal number (absent: 0), writes it plus one
//   Forward  to, method, args...  -> Call of `method` on contract `to` with the other args,
//                                    those named pass.NAME passed on as NAME; answers the
//                                    nested response, or with "own" set 200 whatever it was
//   Ask      uri, args...         -> CrossQuery of `uri` with the other args
//   Pay      to, amount           -> Transfer
//   Whoami                        -> QueryTx of arg "txid": the transaction's initiator
//   Sleep    ms                   -> writes "slept", after sleeping that long
//   Note     log, event, body     -> PostLog of `log`, EmitEvent named `event` with `body`;
//            [log2, event2, body2]   with log2 / event2 set, a second log entry / event;
//            [repeat]                `log` posted that many times
//   Crash    [output]             -> writes "crashed", then kills its own process; with
//                                    "output" set it first reports its output (200), as
//                                    a program that dies between its output and its answer
//   Version                       -> "1", or "2" in the build with Migrate
// Built a second time with RELAY_WITH_MIGRATE (relay_test_contract_v2), for
// the upgrade tests, it also exports
//   Migrate  from, to             -> moves the value at key `from` to key `to`
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tarvik/contract.h"
#include "tarvik/serve.h"
// Crash reports its output itself, as the runtime does after an operation
// returns; no contract does that, so the runtime's context is reached here.
#include "exec/contract_context.h"

namespace {

using tarvik::code::ArgMap;
using tarvik::code::Context;
using tarvik::code::Response;

class Relay : public tarvik::code::Contract {
 public:
  Response Initialize(Context&) override { return tarvik::code::OK(""); }

  Response Put(Context& ctx) {
    if (auto e = ctx.PutObject(ctx.Args()["key"], ctx.Args()["value"]); e.failed()) {
      return Error(e);
    }
    return Done(ctx, "");
  }

  Response Get(Context& ctx) {
    auto got = ctx.GetObject(ctx.Args()["key"]);
    if (!got.ok()) return Error(got.err());
    return Done(ctx, got.value());
  }

  Response Incr(Context& ctx) {
    auto got = ctx.GetObject(ctx.Args()["key"]);
    long long n = got.ok() ? std::stoll(got.value()) : 0;
    std::string next = std::to_string(n + 1);
    if (auto e = ctx.PutObject(ctx.Args()["key"], next); e.failed()) return Error(e);
    return Done(ctx, next);
  }

  Response Forward(Context& ctx) {
    ArgMap args;
    for (const auto& [name, value] : ctx.Args()) {
      if (name == "to" || name == "method" || name == "fail" || name == "own") continue;
      if (name.rfind("pass.", 0) != 0) args.emplace(name, value);
    }
    for (const auto& [name, value] : ctx.Args()) {
      if (name.rfind("pass.", 0) == 0) args[name.substr(5)] = value;
    }
    auto r = ctx.Call("native", ctx.Args()["to"], ctx.Args()["method"], args);
    if (!r.ok()) return Error(r.err());
    if (ctx.Args().count("fail")) return tarvik::code::Errors("failed after the nested call");
    if (ctx.Args().count("own")) return tarvik::code::OK(std::to_string(r.value().Status));
    return r.value();
  }

  Response Ask(Context& ctx) {
    ArgMap args = ctx.Args();
    std::string uri = args["uri"];
    args.erase("uri");
    auto r = ctx.CrossQuery(uri, args);
    if (!r.ok()) return Error(r.err());
    return r.value();
  }

  Response Pay(Context& ctx) {
    auto amount = tarvik::code::BigInt::Parse(ctx.Args()["amount"]);
    if (auto e = ctx.Transfer(ctx.Args()["to"], amount); e.failed()) return Error(e);
    return Done(ctx, "");
  }

  Response Whoami(Context& ctx) {
    auto tx = ctx.QueryTx(ctx.Args()["txid"]);
    if (!tx.ok()) return Error(tx.err());
    if (!tx.value()) return tarvik::code::Errors("no transaction");
    return tarvik::code::OK(tx.value()->initiator);
  }

  Response Sleep(Context& ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(ctx.Args()["ms"])));
    if (auto e = ctx.PutObject("slept", "yes"); e.failed()) return Error(e);
    return Done(ctx, "");
  }

  Response Note(Context& ctx) {
    int times = ctx.Args().count("repeat") ? std::stoi(ctx.Args()["repeat"]) : 1;
    for (int i = 0; i < times; ++i) ctx.Logf("%s", ctx.Args()["log"]);
    if (ctx.Args().count("log2")) ctx.Logf("%s", ctx.Args()["log2"]);
    if (auto e = ctx.EmitEvent(ctx.Args()["event"], ctx.Args()["body"]); e.failed()) {
      return Error(e);
    }
    if (ctx.Args().count("event2")) {
      if (auto e = ctx.EmitEvent(ctx.Args()["event2"], ctx.Args()["body2"]); e.failed()) {
        return Error(e);
      }
    }
    return Done(ctx, "");
  }

  Response Crash(Context& ctx) {
    if (auto e = ctx.PutObject("crashed", "yes"); e.failed()) return Error(e);
    if (ctx.Args().count("output")) {
      auto* runtime = dynamic_cast<tarvik::exec::contractContext*>(&ctx);
      if (runtime == nullptr) return tarvik::code::Errors("not the runtime's context");
      if (auto e = runtime->SetOutput(tarvik::code::OK("reported")); e.failed()) return Error(e);
    }
    ::kill(::getpid(), SIGKILL);
    return tarvik::code::Errors("still alive after SIGKILL");
  }

  Response Version(Context& ctx) {
#ifdef RELAY_WITH_MIGRATE
    return Done(ctx, "2");
#else
    return Done(ctx, "1");
#endif
  }

#ifdef RELAY_WITH_MIGRATE
  Response Migrate(Context& ctx) {
    auto got = ctx.GetObject(ctx.Args()["from"]);
    if (!got.ok()) return Error(got.err());
    if (auto e = ctx.PutObject(ctx.Args()["to"], got.value()); e.failed()) return Error(e);
    if (auto e = ctx.DeleteObject(ctx.Args()["from"]); e.failed()) return Error(e);
    return Done(ctx, "moved");
  }
#endif

  const tarvik::code::Exports& exports() const override {
    static const tarvik::code::Exports kExports{
        TARVIK_EXPORT(Relay, Initialize), TARVIK_EXPORT(Relay, Put),
        TARVIK_EXPORT(Relay, Get),        TARVIK_EXPORT(Relay, Incr),
        TARVIK_EXPORT(Relay, Forward),    TARVIK_EXPORT(Relay, Ask),
        TARVIK_EXPORT(Relay, Pay),        TARVIK_EXPORT(Relay, Whoami),
        TARVIK_EXPORT(Relay, Sleep),      TARVIK_EXPORT(Relay, Note),
        TARVIK_EXPORT(Relay, Crash),      TARVIK_EXPORT(Relay, Version),
#ifdef RELAY_WITH_MIGRATE
        TARVIK_EXPORT(Relay, Migrate),
#endif
    };
    return kExports;
  }

 private:
  static Response Done(Context& ctx, std::string body) {
    if (ctx.Args().count("fail")) return tarvik::code::Errors("failed on purpose");
    if (ctx.Args().count("status")) {
      return Response{std::stoll(ctx.Args()["status"]), "status chosen by the call",
                      std::move(body)};
    }
    return tarvik::code::OK(std::move(body));
  }
};

}  // namespace

int main() {
  Relay relay;
  tarvik::driver::Serve(relay);
  return 0;
}
