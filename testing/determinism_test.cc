#include "tarvik/testing/determinism.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/testdata/nondeterministic/nondeterministic.h"

namespace tarvik::testing {
namespace {

using testdata::NondeterministicContract;

ContractFactory MakeNondeterministic() {
  return [] { return std::make_unique<NondeterministicContract>(); };
}

std::vector<Step> Times(int n, const Step& step) { return std::vector<Step>(n, step); }

// What the kit sees of each kind of nondeterminism, from one process. The
// import check (tarvik_check_imports) is the one that sees the date and the
// environment; the kit is the one that sees state kept in the object.
TEST(DeterminismTest, WhatTheKitCatchesOfEachKind) {
  setenv("NONDETERMINISTIC_MODE", "fast", 1);
  const struct {
    const char* method;
    code::ArgMap args;
    Verdict want;
    size_t call;          // of the first difference
    std::string excerpt;  // of the first difference
  } cases[] = {
      {"counter",
       {},
       Verdict::kDiffers,
       2,
       R"(call 2 (as alice: counter): differs: the state at key "count": warm object: set it to "2"; fresh object: left it at "1")"},
      {"random", {}, Verdict::kDiffers, 1, R"(the state at key "draw": warm object: set it to ")"},
      // Where an object and a context land differs between the warm object
      // and a fresh one, and the walk's order with it; over four calls the
      // runs part at least once (likely rather than certain: the order
      // hangs on the allocator).
      {"pointerOrder",
       {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}, {"f", "f"}},
       Verdict::kDiffers,
       0,
       R"(the state at key "order": warm object: set it to ")"},
      {"cached",
       {{"by", "2"}},
       Verdict::kWarning,
       2,
       R"(call 2 (as alice: cached by=2): warning: use of state 1: warm object: put "fee" = "6"; fresh object: get "rate" (the effects agree; a chain that compares read and write sets would reject it))"},
      // Both runs read the same day and the same environment: the kit has no
      // way to see these, the import check does.
      {"clock", {}, Verdict::kSame, 0, ""},
      {"env", {}, Verdict::kSame, 0, ""},
      {"steady", {{"by", "5"}}, Verdict::kSame, 0, ""},
  };
  for (const auto& tc : cases) {
    MemoryState start;
    start.Put("rate", "3");
    DeterminismResult r =
        CheckDeterminism(MakeNondeterministic(), start, Times(4, {"alice", tc.method, tc.args}));
    EXPECT_EQ(r.verdict, tc.want) << tc.method << "\n" << r;
    if (tc.call != 0) {
      EXPECT_EQ(r.call, tc.call) << tc.method << "\n" << r;
    }
    EXPECT_NE(r.difference.find(tc.excerpt), std::string::npos) << tc.method << "\n" << r;
    EXPECT_EQ(r.ok(), tc.want == Verdict::kSame) << tc.method;
    ASSERT_EQ(r.warm.size(), 4u);
    ASSERT_EQ(r.fresh.size(), 4u);
  }
  unsetenv("NONDETERMINISTIC_MODE");
}

TEST(DeterminismTest, TheReportAUserSees) {
  MemoryState start;
  DeterminismResult r = CheckDeterminism(
      MakeNondeterministic(), start,
      {{"alice", "steady", {{"by", "1"}}}, {"alice", "counter", {}}, {"bob", "counter", {}}});
  EXPECT_EQ(r.report,
            "determinism: differs: 1 of 3 calls did not agree between one warm object for all "
            "calls and a fresh object per call\n"
            "  call 3 (as bob: counter): differs: the state at key \"count\": warm object: set "
            "it to \"2\"; fresh object: left it at \"1\"\n"
            "A difference means the contract's result hangs on more than the call and the "
            "state: state kept in the object between calls, random numbers, the clock, or an "
            "order taken from addresses; make the call depend on its arguments and the "
            "contract's state only.");
  EXPECT_EQ(r.warm[0].events, (std::vector<Event>{{"added", "1"}}));
  EXPECT_EQ(r.warm[0].changes, (std::map<std::string, std::optional<std::string>>{{"total", "1"}}));

  DeterminismResult same =
      CheckDeterminism(MakeNondeterministic(), start, {{"alice", "steady", {{"by", "1"}}}});
  EXPECT_EQ(same.report,
            "determinism: same: all 1 calls had the same effects on one warm object and on a "
            "fresh object per call");
}

// Moody: acts one way on an object's first call and another on later ones,
// in whichever effect the method names: a warm object's second call is
// never a fresh object's.
class Moody : public code::Contract {
 public:
  code::Response Initialize(code::Context&) override { return code::OK(""); }
  code::Response Event(code::Context& ctx) {
    (void)ctx.EmitEvent("seen", Later() ? "again" : "first");
    return code::OK("");
  }
  code::Response Transfer(code::Context& ctx) {
    (void)ctx.Transfer("bob", code::BigInt(Later() ? 2 : 1));
    return code::OK("");
  }
  code::Response Call(code::Context& ctx) {
    (void)ctx.Call("native", "points", "balance", {{"of", Later() ? "carol" : "bob"}});
    return code::OK("");
  }
  code::Response Answer(code::Context&) { return Later() ? code::Fail("busy") : code::OK(""); }
  code::Response Erase(code::Context& ctx) {
    (void)(Later() ? ctx.DeleteObject("k") : ctx.PutObject("k", ""));
    return code::OK("");
  }
  // Writes the value "k" already holds only on an object's first call: the
  // state ends the same, the write set does not.
  code::Response Rewrite(code::Context& ctx) {
    if (!Later()) (void)ctx.PutObject("k", "v");
    return code::OK("");
  }
  code::Response Log(code::Context& ctx) {
    ctx.Logf("call %d", calls_ + 1);
    (void)Later();
    return code::OK("");
  }
  const code::Exports& exports() const override {
    static const code::Exports kExports{
        TARVIK_EXPORT(Moody, Initialize), TARVIK_EXPORT(Moody, Event),
        TARVIK_EXPORT(Moody, Transfer),   TARVIK_EXPORT(Moody, Call),
        TARVIK_EXPORT(Moody, Answer),     TARVIK_EXPORT(Moody, Erase),
        TARVIK_EXPORT(Moody, Rewrite),    TARVIK_EXPORT(Moody, Log)};
    return kExports;
  }

 private:
  bool Later() { return calls_++ > 0; }
  int calls_ = 0;
};

TEST(DeterminismTest, EachEffectIsComparedAndNamesBothSides) {
  const struct {
    const char* method;
    Verdict want;
    std::string difference;  // after "call 2 (as alice: METHOD): "
  } cases[] = {
      {"event", Verdict::kDiffers,
       R"(differs: event 1: warm object: event "seen" "again"; fresh object: event "seen" "first")"},
      {"transfer", Verdict::kDiffers,
       R"(differs: transfer 1: warm object: transfer of 2 to "bob"; fresh object: transfer of 1 to "bob")"},
      {"call", Verdict::kDiffers,
       R"(differs: nested call 1: warm object: call "native/points" "balance" of="carol"; fresh object: call "native/points" "balance" of="bob")"},
      {"answer", Verdict::kDiffers,
       R"(differs: the response: warm object: status 500, message "busy", body ""; fresh object: status 200, message "", body "")"},
      {"erase", Verdict::kDiffers,
       R"(differs: the state at key "k": warm object: deleted it; fresh object: left it at "")"},
      {"rewrite", Verdict::kWarning,
       R"(warning: use of state 1: warm object: none; fresh object: put "k" = "v" (the effects agree; a chain that compares read and write sets would reject it))"},
      {"log", Verdict::kSame, ""},
  };
  for (const auto& tc : cases) {
    MemoryState start;
    start.Put("k", "v");
    int prepared = 0;
    DeterminismResult r = CheckDeterminism(
        [] { return std::make_unique<Moody>(); }, start, Times(2, {"alice", tc.method, {}}),
        [&prepared](MemoryContext& ctx, const Step& step) {
          ++prepared;
          EXPECT_EQ(ctx.Initiator(), step.actor);
          ctx.SetCallHandler([](std::string_view, std::string_view, const code::ArgMap&) {
            return code::Result<code::Response>(code::OK("0"));
          });
        });
    EXPECT_EQ(prepared, 4) << "both runs of both calls";
    EXPECT_EQ(r.verdict, tc.want) << tc.method << "\n" << r;
    if (tc.want != Verdict::kSame) {
      EXPECT_EQ(r.call, 2u) << tc.method;
      EXPECT_EQ(r.difference, "call 2 (as alice: " + std::string(tc.method) + "): " + tc.difference)
          << r;
    }
  }
}

TEST(DeterminismTest, AFactoryWithoutAnObjectIsRefused) {
  MemoryState start;
  EXPECT_THROW(CheckDeterminism([] { return std::unique_ptr<code::Contract>(); }, start,
                                {{"alice", "steady", {}}}),
               std::invalid_argument);
  EXPECT_THROW(CheckDeterminism(ContractFactory(), start, {}), std::invalid_argument);
}

}  // namespace
}  // namespace tarvik::testing
