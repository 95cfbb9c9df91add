// Step: one call of a test sequence, as the kit's sequence tests run it
// (<tarvik/testing/invariants.h>, <tarvik/testing/determinism.h>): the
// account that makes it, the method as a node sends it, and its arguments.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "tarvik/context.h"
#include "tarvik/contract.h"

namespace tarvik::testing {

struct Step {
  std::string actor;   // initiator and caller
  std::string method;  // as a node sends it ("transfer"); Invoke title-cases it
  code::ArgMap args;
  bool operator==(const Step&) const = default;
};

// ContractFactory: a new contract object each time it is called.
using ContractFactory = std::function<std::unique_ptr<code::Contract>()>;

// ScriptLine: `step` as a devnode `call` line for the contract named
// `contract`, every word quoted as devnode's script reader requires.
std::string ScriptLine(std::string_view contract, const Step& step);

// Readable steps in RapidCheck's and gtest's messages: as ACTOR: METHOD name=value ...
std::ostream& operator<<(std::ostream& os, const Step& step);

}  // namespace tarvik::testing
