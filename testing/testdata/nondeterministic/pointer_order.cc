#include <unordered_set>

#include "nondeterministic.h"

namespace tarvik::testing::testdata {

// The call's argument values (in the context) and the object's shelf, met in
// the order of a hash of their addresses: where which lands is up to the
// allocator.
code::Response NondeterministicContract::PointerOrder(code::Context& ctx) {
  std::unordered_set<const std::string*> seen;
  for (const auto& [name, value] : ctx.Args()) seen.insert(&value);
  for (const std::string& s : shelf_) seen.insert(&s);
  std::string order;
  for (const std::string* s : seen) order += *s;
  return WriteAndAnswer(ctx, "order", order);
}

}  // namespace tarvik::testing::testdata
