/*
 * Keeps integers in a cache between contract state and the code that changes them. Scalars enter
 * it unread, map entries through Lookup and Load on first use. Each call runs SetContext, then
 * changes, then Commit.
 */
#include "contracts/points/tarvikdb.h"

#include <optional>
#include <utility>

#include "code/escape.h"

namespace tarvik::contracts::points {

code::BigInt& tarvikdb::Int(std::string_view name) {
  std::string key = "I";
  key += name;
  auto it = dirty.find(key);
  // A scalar first named after SetContext starts at zero whatever state holds, and Commit would
  // write that over the stored number.
  if (it == dirty.end()) it = dirty.emplace(std::move(key), std::make_unique<code::BigInt>()).first;
  return *it->second;
}

tarvikmap tarvikdb::Map(std::string name) { return tarvikmap(*this, std::move(name)); }

code::BigInt tarvikdb::Load(const std::string& key) {
  if (ctx == nullptr) throw StoreError("store is not bound to a call");
  code::Result<std::string> r = ctx->GetObject(key);
  if (!r.ok()) {
    if (!code::MeansAbsent(r.err())) throw StoreError(r.err().text());
    return code::BigInt();
  }
  std::optional<code::BigInt> n = code::BigInt::Parse(r.value());
  if (!n)
    throw StoreError("stored value under key " + code::PrintableBytes(key) + " is not a number");
  return std::move(*n);
}

void tarvikdb::SetContext(code::Context& call) {
  ctx = code::KeepContext(call);
  // A throw here leaves entries later in key order with their old values, so no Commit may follow
  // it.
  for (auto& [key, value] : dirty) *value = Load(key);
}

code::Err tarvikdb::Commit() {
  if (dirty.empty()) return {};
  if (ctx == nullptr) return code::Err::New("store is not bound to a call");
  for (const auto& [key, value] : dirty) {
    if (code::Err e = ctx->PutObject(key, value->String()); e.failed()) return e;
  }
  return {};
}

code::BigInt& tarvikdb::Lookup(std::string key) {
  auto it = dirty.find(key);
  if (it != dirty.end()) return *it->second;
  // Load before inserting: a failed read caches nothing.
  auto value = std::make_unique<code::BigInt>(Load(key));
  return *dirty.emplace(std::move(key), std::move(value)).first->second;
}

code::BigInt& tarvikmap::Get(std::string_view key) {
  std::string full = "M";
  full += name;
  // Without the zero byte, map "a" with key "bc" and map "ab" with key "c" would share "Mabc".
  full += '\0';
  full += key;
  return db.Lookup(std::move(full));
}

}  // namespace tarvik::contracts::points
