#include "contracts/certificate/elec_cert.h"

#include <string>
#include <utility>

#include "contracts/certificate/json_string.h"
#include "contracts/certificate/timestamp.h"

namespace tarvik::contracts::certificate {
namespace {

// Arg: the argument `name` as text; absent and empty are alike.
std::string Arg(code::Context& ctx, const std::string& name) {
  const code::ArgMap& args = ctx.Args();
  auto it = args.find(name);
  return it == args.end() ? std::string() : it->second;
}

}  // namespace

const code::Exports& elecCert::exports() const {
  static const code::Exports kExports{
      TARVIK_EXPORT(elecCert, Initialize),
      TARVIK_EXPORT(elecCert, Save),
      TARVIK_EXPORT(elecCert, Query),
  };
  return kExports;
}

code::Err elecCert::setContext(code::Context& ctx, const std::string& user) {
  User.reset();
  code::Result<std::string> stored = ctx.GetObject(user);
  if (stored.err.failed()) {
    if (code::MeansAbsent(stored.err)) return code::Err();  // no record
    return stored.err;
  }
  code::Result<certificate::User> decoded = DecodeUser(stored.value);
  if (decoded.err.failed()) return decoded.err;
  User = std::make_unique<certificate::User>(std::move(decoded.value));
  return code::Err();
}

void elecCert::putFile(const std::string& user, const std::string& filehash, int64_t ts) {
  UserFile file{ts, filehash};
  if (User) {
    User->Owner = user;
    User->UserFiles[filehash] = std::move(file);
    return;
  }
  User = std::make_unique<certificate::User>();
  User->Owner = user;
  User->UserFiles.emplace(filehash, std::move(file));
}

code::Result<UserFile> elecCert::getFile(const std::string& user,
                                         const std::string& filehash) const {
  if (!User) return {UserFile{}, code::Err::New("User:" + user + " no exist")};
  auto it = User->UserFiles.find(filehash);
  if (it == User->UserFiles.end()) {
    return {UserFile{}, code::Err::New("User's file:" + filehash + " no exist")};
  }
  return {it->second, code::Err()};
}

code::Response elecCert::Initialize(code::Context& ctx) {
  sync::MutexLock lock(&mu_);
  std::string owner = Arg(ctx, "owner");
  if (owner.empty()) return code::Errors("Missing key: owner");
  if (code::Err err = setContext(ctx, owner); err.failed()) return code::Error(err);
  return code::OK("");
}

code::Response elecCert::Save(code::Context& ctx) {
  sync::MutexLock lock(&mu_);
  std::string owner = Arg(ctx, "owner");
  if (owner.empty()) return code::Errors("Missing key: owner");
  std::string filehash = Arg(ctx, "filehash");
  if (filehash.empty()) return code::Errors("Missing key: filehash");
  std::string timestamp = Arg(ctx, "timestamp");
  if (timestamp.empty()) return code::Errors("Missing key: timestamp");
  // The record's JSON would write the bad bytes as U+FFFD, so the deposit
  // could never be found again under the hash the depositor knows.
  if (!IsValidUTF8(filehash)) return code::Errors("Invalid filehash: not valid UTF-8 text");

  if (code::Err err = setContext(ctx, owner); err.failed()) return code::Error(err);
  putFile(owner, filehash, ParseTimestamp(timestamp));
  std::string json = EncodeUser(*User);
  if (json.size() > kMaxRecordBytes) {
    return code::Errors("Record too large: the record would be " + std::to_string(json.size()) +
                        " bytes, and a read brings back at most " +
                        std::to_string(kMaxRecordBytes));
  }
  if (ctx.PutObject(owner, json).failed()) return code::Errors("Invoke method PutObject error");
  return code::OK(std::move(json));
}

code::Response elecCert::Query(code::Context& ctx) {
  sync::MutexLock lock(&mu_);
  std::string owner = Arg(ctx, "owner");
  if (owner.empty()) return code::Errors("Missing key: owner");
  std::string filehash = Arg(ctx, "filehash");
  if (filehash.empty()) return code::Errors("Missing key: filehash");

  if (code::Err err = setContext(ctx, owner); err.failed()) return code::Error(err);
  code::Result<UserFile> file = getFile(owner, filehash);
  // The lookup's own text names the owner or the hash; it is not passed on.
  if (file.err.failed()) return code::Errors("Query not exist");
  return code::OK(EncodeUserFile(file.value));
}

std::unique_ptr<elecCert> newElecCert() { return std::make_unique<elecCert>(); }

}  // namespace tarvik::contracts::certificate
