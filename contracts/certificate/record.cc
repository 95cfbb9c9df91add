/*
 * Writes records by plain string concatenation, so member order and spacing are fixed by the code,
 * and reads them back through a JSON parser, checking members by name and type. Both encoders
 * share one helper, so a deposit has the same bytes alone or inside a whole record. Decoding
 * returns at the first problem and hands out a User once every entry has passed.
 */
#include "contracts/certificate/record.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "code/base64.h"
#include "contracts/certificate/json_string.h"

namespace tarvik::contracts::certificate {
namespace {

void AppendUserFile(std::string& out, const UserFile& file) {
  out += "{\"Timestamp\":";
  out += std::to_string(file.Timestamp);
  out += ",\"Hashval\":\"";
  // Base64 needs no escaping.
  out += code::EncodeBase64(file.Hashval);
  out += "\"}";
}

code::Err NotARecord(std::string_view what) {
  return code::Err::New("Stored record is not a User record: " + std::string(what));
}

// HasExactly: true when the members of `object` are exactly `names`.
bool HasExactly(const nlohmann::json& object, std::initializer_list<std::string_view> names) {
  // Equal sizes plus every name present leaves no room for an unknown member, provided `names` has
  // no duplicates. The later at() calls rely on this, as they throw on an absent member.
  if (object.size() != names.size()) return false;
  for (std::string_view name : names) {
    if (!object.contains(name)) return false;
  }
  return true;
}

std::optional<int64_t> AsInt64(const nlohmann::json& value) {
  // Unsigned comes first because is_number_integer() is also true for unsigned values:
  // 9223372036854775808 would pass there and wrap to a negative number. Fractions, and integers
  // too large for uint64, are parsed as floating point and end at nullopt.
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::string EncodeUserFile(const UserFile& file) {
  std::string out;
  AppendUserFile(out, file);
  return out;
}

std::string EncodeUser(const User& user) {
  std::string out = "{\"Owner\":";
  AppendJSONString(out, user.Owner);
  out += ",\"UserFiles\":{";
  bool first = true;
  for (const auto& [hash, file] : user.UserFiles) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, hash);
    out += ':';
    AppendUserFile(out, file);
  }
  out += "}}";
  return out;
}

code::Result<User> DecodeUser(std::string_view json) {
  // With exceptions off, a parse failure yields a discarded value, which has to be tested for
  // before the members are read.
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return code::Err::New("Stored record is not JSON");
  if (!doc.is_object()) return NotARecord("not an object");
  if (!HasExactly(doc, {"Owner", "UserFiles"})) {
    return NotARecord("members must be exactly Owner and UserFiles");
  }
  const auto& owner = doc.at("Owner");
  if (!owner.is_string()) return NotARecord("Owner is not a string");
  const auto& files = doc.at("UserFiles");
  if (!files.is_object()) return NotARecord("UserFiles is not an object");

  User user;
  user.Owner = owner.get<std::string>();
  for (const auto& [hash, entry] : files.items()) {
    if (!entry.is_object() || !HasExactly(entry, {"Timestamp", "Hashval"})) {
      return NotARecord("a UserFiles entry is not an object of Timestamp and Hashval");
    }
    std::optional<int64_t> ts = AsInt64(entry.at("Timestamp"));
    if (!ts) return NotARecord("a Timestamp is not a 64-bit integer");
    const auto& hashval = entry.at("Hashval");
    std::optional<std::string> bytes;
    // get_ref throws on a value of another type, so the type test guards it; a non-string leaves
    // `bytes` empty and shares the error below.
    if (hashval.is_string()) bytes = code::DecodeBase64(hashval.get_ref<const std::string&>());
    if (!bytes) return NotARecord("a Hashval is not base64 text");
    user.UserFiles[hash] = UserFile{*ts, std::move(*bytes)};
  }
  return user;
}

}  // namespace tarvik::contracts::certificate
