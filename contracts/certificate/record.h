// The certificate records and their JSON form.
//
// One `User` record per owner is kept in contract state as compact JSON:
//
//   {"Owner":"alice","UserFiles":{"h1":{"Timestamp":5,"Hashval":"aDE="}}}
//
// Members appear in this order; `UserFiles` members are sorted by the byte
// order of the hash text; `Timestamp` is a JSON integer; `Hashval` is padded
// standard base64; strings are written as AppendJSONString says.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "tarvik/context.h"

namespace tarvik::contracts::certificate {

// UserFile: one deposit.
struct UserFile {
  int64_t Timestamp = 0;  // as the depositor gave it; no unit or epoch
  std::string Hashval;    // the bytes of the hash text

  bool operator==(const UserFile&) const = default;
};

// User: the record of one owner. std::map over std::string orders keys by
// unsigned byte value, which is the order the JSON form needs.
struct User {
  std::string Owner;
  std::map<std::string, UserFile> UserFiles;  // hash text -> deposit

  bool operator==(const User&) const = default;
};

// EncodeUserFile: the JSON of one deposit. Cannot fail.
std::string EncodeUserFile(const UserFile& file);

// EncodeUser: the JSON of a whole record. Cannot fail.
std::string EncodeUser(const User& user);

// DecodeUser: reads a stored value back. A value that is not JSON, or JSON
// of any other shape than the record's (a member missing, of the wrong type
// or unknown, a Timestamp outside int64, a Hashval that is not base64),
// answers an error naming the problem. The error texts never quote the
// value, so they are always valid UTF-8.
code::Result<User> DecodeUser(std::string_view json);

}  // namespace tarvik::contracts::certificate
