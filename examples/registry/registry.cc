/*
 * Keeps names in contract state, each with an owner and a value. Register, Lookup and Release
 * first read the name's entry through one shared map, and a failed read ends the call with that
 * error. Register stores the caller as owner; Release compares that stored owner with its own
 * caller before deleting, so a held name must be released before it can be registered again.
 */
#include "registry.h"

#include <tarvik/json.h>  // JSONCodec, EmitJSONEvent and nlohmann::json

namespace registry {

namespace code = tarvik::code;
using code::Context;
using code::Fail;
using code::FailWith;
using code::OK;
using code::RequiredArg;
using code::Response;

namespace {

// Entry: what a name holds, kept as the JSON object {"owner":...,"value":...}.
struct Entry {
  std::string owner;
  std::string value;
};
// The member names become the JSON keys in state, so renaming a member would leave stored entries
// unreadable. The macro has to stay in Entry's own namespace, where the JSON library looks up the
// conversions.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Entry, owner, value)

// The entries under "r/" + name, the keys this contract has always written.
const code::Map<std::string, Entry, code::JSONCodec<Entry>> kEntries("r/");

}  // namespace

const code::Exports& Registry::exports() const {
  static const code::Exports kExports{
      TARVIK_EXPORT(Registry, Initialize), TARVIK_EXPORT(Registry, Register),
      TARVIK_EXPORT(Registry, Lookup),     TARVIK_EXPORT(Registry, List),
      TARVIK_EXPORT(Registry, Release),
  };
  return kExports;
}

Response Registry::Initialize(Context&) { return OK(""); }

Response Registry::Register(Context& ctx) {
  auto name = RequiredArg<std::string>(ctx, "name");
  if (!name.ok()) return FailWith(name.err());
  if (ctx.Caller().empty()) return FailWith(code::ErrMissingInitiator);
  // The result has two layers: ok() tells whether the read worked, has_value() whether the name is
  // held. Testing only the second would hide a failed read.
  auto taken = kEntries.Get(ctx, *name);
  if (!taken.ok()) return FailWith(taken.err());
  if (taken->has_value()) return Fail("name taken: " + *name);
  Entry entry{ctx.Caller(), code::OptionalArg<std::string>(ctx, "value", "").value()};
  if (auto err = kEntries.Set(ctx, *name, entry); err.failed()) return FailWith(err);
  // The entry is already set here, so a failed event does not fail the registration.
  ctx.EmitJSONEvent("registered", nlohmann::json{{"name", *name}, {"owner", ctx.Caller()}})
      .IgnoreError();
  ctx.Logf("%s registered %s", ctx.Caller(), *name);
  return OK("");
}

Response Registry::Lookup(Context& ctx) {
  auto name = RequiredArg<std::string>(ctx, "name");
  if (!name.ok()) return FailWith(name.err());
  auto entry = kEntries.Get(ctx, *name);
  if (!entry.ok()) return FailWith(entry.err());
  if (!entry->has_value()) return Fail("no such name: " + *name);
  return OK((*entry)->value);
}

Response Registry::List(Context& ctx) {
  auto walk =
      kEntries.WalkStartingWith(ctx, code::OptionalArg<std::string>(ctx, "prefix", "").value());
  std::string body;
  while (walk.Next()) body += (body.empty() ? "" : "\n") + walk.Key();
  // Next() also ends the loop on an error, so without this check a broken walk would pass for a
  // complete, shorter list.
  if (walk.Error().failed()) return FailWith(walk.Error());
  return OK(body);
}

Response Registry::Release(Context& ctx) {
  auto name = RequiredArg<std::string>(ctx, "name");
  if (!name.ok()) return FailWith(name.err());
  auto entry = kEntries.Get(ctx, *name);
  if (!entry.ok()) return FailWith(entry.err());
  if (!entry->has_value()) return Fail("no such name: " + *name);
  if ((*entry)->owner != ctx.Caller()) return FailWith(code::ErrPermissionDenied);
  if (auto err = kEntries.Delete(ctx, *name); err.failed()) return FailWith(err);
  ctx.EmitEvent("released", *name).IgnoreError();
  return OK("");
}

}  // namespace registry
