// Must not compile: EmitJSONEvent is called without <tarvik/json.h>, which
// alone brings the JSON library along. The build of this file is a test that
// expects the compiler to name the encoder that header defines.
#include <string>

#include "tarvik/context.h"

tarvik::code::Err Emit(tarvik::code::Context& ctx) {
  return ctx.EmitJSONEvent("saved", std::string("text"));
}
