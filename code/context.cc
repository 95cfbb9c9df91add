#include "tarvik/context.h"

namespace tarvik::code {

// Defined here, not in the header, so that Context's virtual table and type
// information live in this one object file instead of in every user's.
Context::~Context() = default;

std::shared_ptr<Context> KeepContext(Context& ctx) {
  if (std::shared_ptr<Context> owned = ctx.weak_from_this().lock()) return owned;
  // Owned otherwise: an aliasing pointer with no owner, which keeps nothing
  // alive (use_count() 0), as the header says.
  return std::shared_ptr<Context>(std::shared_ptr<Context>(), &ctx);
}

}  // namespace tarvik::code
