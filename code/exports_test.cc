/*
 * Checks how an export table sorts operation names and how a found operation runs. The sample
 * contract lists members of good and bad shape side by side, and lookup by name must tell them
 * apart at run time. A second pair of classes lists an inherited member, finds it by name and
 * invokes it on the derived object with an in-memory context.
 */
#include <gtest/gtest.h>

#include "tarvik/contract.h"
#include "tarvik/testing/memory_context.h"

namespace tarvik::code {
namespace {

class Sample : public Contract {
 public:
  Response Initialize(Context&) override { return OK("init"); }
  Response Transfer(Context&) { return OK("transfer"); }
  // This member and the next two, like the data member below, can be listed without a compile
  // error; the table records them as names of the wrong shape.
  Response TwoArgs(Context&, int) { return OK(""); }
  int WrongResult(Context&) { return 0; }
  Response NoArgs() { return OK(""); }
  int field = 0;

  const Exports& exports() const override {
    // Built once, on the first call, and shared by all Sample objects, so the returned reference
    // outlives the object it was asked of.
    static const Exports kExports{
        TARVIK_EXPORT(Sample, Initialize), TARVIK_EXPORT(Sample, Transfer),
        TARVIK_EXPORT(Sample, TwoArgs),    TARVIK_EXPORT(Sample, WrongResult),
        TARVIK_EXPORT(Sample, NoArgs),     TARVIK_EXPORT(Sample, field),
    };
    return kExports;
  }
};

// Names match by exact case: "transfer" is missing although "Transfer" is found. A listed member
// that cannot be called is kWrongShape, not kMissing.
TEST(ExportsTest, ClassifiesNames) {
  Sample s;
  const Exports& e = s.exports();
  struct Case {
    const char* name;
    Exports::Lookup want;
  } cases[] = {
      {"Initialize", Exports::Lookup::kFound},
      {"Transfer", Exports::Lookup::kFound},
      {"transfer", Exports::Lookup::kMissing},
      {"TRANSFER", Exports::Lookup::kMissing},
      {"", Exports::Lookup::kMissing},
      {"TwoArgs", Exports::Lookup::kWrongShape},
      {"WrongResult", Exports::Lookup::kWrongShape},
      {"NoArgs", Exports::Lookup::kWrongShape},
      {"field", Exports::Lookup::kWrongShape},
  };
  for (const Case& c : cases) EXPECT_EQ(e.Classify(c.name), c.want) << c.name;
}

// A contract may list a member it inherits: the runner calls it on the
// contract object, which is one of the base class.
class SharedOps : public Contract {
 public:
  Response Initialize(Context&) override { return OK("base init"); }
  Response Ping(Context&) { return OK(label); }
  std::string label = "base";
};

class Derived : public SharedOps {
 public:
  Derived() { label = "derived"; }
  const Exports& exports() const override {
    static const Exports kExports{TARVIK_EXPORT(SharedOps, Ping)};
    return kExports;
  }
};

TEST(ExportsTest, MemberOfABaseClassRunsOnTheContract) {
  Derived d;
  const Operation* op = d.exports().Find("Ping");
  ASSERT_NE(op, nullptr);
  ASSERT_TRUE(op->callable());
  tarvik::testing::MemoryState state;
  tarvik::testing::MemoryContext ctx(state);
  // Ping answers the label, which only Derived's constructor sets to "derived"; "base" here would
  // mean the call ran on some other SharedOps object.
  EXPECT_EQ(op->invoke(d, ctx).Body, "derived");
}

}  // namespace
}  // namespace tarvik::code
