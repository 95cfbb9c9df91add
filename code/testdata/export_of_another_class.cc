// Must not compile: Registry's export table names a member of Ledger, which
// the runner would call on a Registry object. The build of this file is a
// test that expects the export table's compile-time message.
#include "tarvik/contract.h"

namespace {

class Ledger : public tarvik::code::Contract {
 public:
  tarvik::code::Response Initialize(tarvik::code::Context&) override { return {}; }
  tarvik::code::Response Save(tarvik::code::Context&) { return {}; }
  const tarvik::code::Exports& exports() const override {
    static const tarvik::code::Exports kExports{TARVIK_EXPORT(Ledger, Initialize)};
    return kExports;
  }
};

class Registry : public tarvik::code::Contract {
 public:
  tarvik::code::Response Initialize(tarvik::code::Context&) override { return {}; }
  const tarvik::code::Exports& exports() const override {
    static const tarvik::code::Exports kExports{
        TARVIK_EXPORT(Registry, Initialize),
        TARVIK_EXPORT(Ledger, Save),
    };
    return kExports;
  }
};

}  // namespace

const tarvik::code::Exports& RegistryExports() { return Registry().exports(); }
