// Must not compile: WalkPrefix takes leading parts of a composite key, and a
// map keyed by one string has none; it walks by text with WalkStartingWith.
// The build of this file is a test that expects the compiler to say so.
#include <string>

#include "tarvik/map.h"

void Walk(tarvik::code::Context& ctx) {
  const tarvik::code::Map<std::string, std::string> entries("r/");
  auto walk = entries.WalkPrefix(ctx, std::string("ab"));
  while (walk.Next()) {
  }
}
