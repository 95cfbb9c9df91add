#include "registry.h"

#include <tarvik/json.h>  // EncodeJSON, EmitJSONEvent and nlohmann::json

namespace registry {

using tarvik::code::Context;
using tarvik::code::Errors;
using tarvik::code::OK;
using tarvik::code::PrefixEnd;
using tarvik::code::Response;

namespace {

const std::string kPrefix = "r/";

// Arg: the named argument, empty when absent.
std::string Arg(Context& ctx, const char* name) {
  auto it = ctx.Args().find(name);
  return it == ctx.Args().end() ? std::string() : it->second;
}

}  // namespace

std::string EntryKey(const std::string& name) { return kPrefix + name; }

const tarvik::code::Exports& Registry::exports() const {
  static const tarvik::code::Exports kExports{
      TARVIK_EXPORT(Registry, Initialize), TARVIK_EXPORT(Registry, Register),
      TARVIK_EXPORT(Registry, Lookup),     TARVIK_EXPORT(Registry, List),
      TARVIK_EXPORT(Registry, Release),
  };
  return kExports;
}

Response Registry::Initialize(Context&) { return OK(""); }

Response Registry::Register(Context& ctx) {
  std::string name = Arg(ctx, "name");
  std::string value = Arg(ctx, "value");
  if (name.empty()) return Errors("missing name");
  if (ctx.Caller().empty()) return Error(tarvik::code::ErrMissingInitiator);
  if (ctx.GetObject(EntryKey(name)).ok()) return Errors("name taken: " + name);
  nlohmann::json entry = {{"owner", ctx.Caller()}, {"value", value}};
  auto text = tarvik::code::EncodeJSON(entry);
  if (!text.ok()) return Error(text.err());
  if (auto err = ctx.PutObject(EntryKey(name), *text); err.failed()) return Error(err);
  ctx.EmitJSONEvent("registered", nlohmann::json{{"name", name}, {"owner", ctx.Caller()}})
      .IgnoreError();
  ctx.Logf("%s registered %s", ctx.Caller(), name);
  return OK("");
}

Response Registry::Lookup(Context& ctx) {
  std::string name = Arg(ctx, "name");
  if (name.empty()) return Errors("missing name");
  auto stored = ctx.GetObject(EntryKey(name));
  if (!stored.ok()) return Errors("no such name: " + name);
  auto entry = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!entry.is_object() || !entry["value"].is_string()) return Errors("corrupt entry: " + name);
  return OK(entry["value"].get<std::string>());
}

Response Registry::List(Context& ctx) {
  std::string start = EntryKey(Arg(ctx, "prefix"));
  auto it = ctx.NewIterator(start, PrefixEnd(start));
  std::string body;
  while (it->Next()) {
    if (!body.empty()) body += '\n';
    body += it->Key().substr(kPrefix.size());
  }
  if (it->Error().failed()) return Error(it->Error());
  return OK(body);
}

Response Registry::Release(Context& ctx) {
  std::string name = Arg(ctx, "name");
  if (name.empty()) return Errors("missing name");
  auto stored = ctx.GetObject(EntryKey(name));
  if (!stored.ok()) return Errors("no such name: " + name);
  auto entry = nlohmann::json::parse(*stored, nullptr, /*allow_exceptions=*/false);
  if (!entry.is_object() || entry["owner"] != ctx.Caller()) {
    return Error(tarvik::code::ErrPermissionDenied);
  }
  if (auto err = ctx.DeleteObject(EntryKey(name)); err.failed()) return Error(err);
  ctx.EmitEvent("released", name).IgnoreError();
  return OK("");
}

}  // namespace registry
