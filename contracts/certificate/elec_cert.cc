/*
 * Keeps each owner's deposits as one JSON record in contract state and answers the operations on
 * it. An operation takes the lock, checks its arguments in a fixed order, then calls setContext,
 * which refills the held User from state. putFile and getFile work on that held record alone, so
 * setContext must have run for the same owner first. Save is the one operation that writes back.
 * The held record is no cache: the next operation that gets past its argument checks loads afresh.
 */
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

// RequiredArg: the argument `name`; absent or empty, the failure that says
// it is missing.
code::Result<std::string> RequiredArg(code::Context& ctx, const std::string& name) {
  std::string value = Arg(ctx, name);
  if (value.empty()) return code::Err::New("Missing key: " + name);
  return value;
}

}  // namespace

const code::Exports& elecCert::exports() const {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const code::Exports kExports{
      TARVIK_EXPORT(elecCert, Initialize),
      TARVIK_EXPORT(elecCert, Save),
      TARVIK_EXPORT(elecCert, Query),
  };
  return kExports;
}

code::Err elecCert::setContext(code::Context& ctx, const std::string& user) {
  // Dropping the old record first makes the early returns below leave none held. Otherwise a Save
  // for a new owner alice after a Query for bob would add to bob's files.
  User.reset();
  code::Result<std::string> stored = ctx.GetObject(user);
  if (!stored.ok()) {
    if (code::MeansAbsent(stored.err())) return code::Err();  // no record
    return stored.err();
  }
  // The type is qualified because plain User names the member inside this class.
  code::Result<certificate::User> decoded = DecodeUser(stored.value());
  if (!decoded.ok()) return decoded.err();
  User = std::make_unique<certificate::User>(std::move(decoded.value()));
  return code::Err();
}

void elecCert::putFile(const std::string& user, const std::string& filehash, int64_t ts) {
  UserFile file{ts, filehash};
  if (User) {
    // The owner is set again from the argument, since a record stored for an owner with invalid
    // UTF-8 bytes comes back with U+FFFD in their place. Assigning through [] lets a repeated hash
    // replace its old time.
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
  if (!User) return code::Err::New("User:" + user + " no exist");
  auto it = User->UserFiles.find(filehash);
  if (it == User->UserFiles.end()) {
    return code::Err::New("User's file:" + filehash + " no exist");
  }
  return it->second;
}

code::Response elecCert::Initialize(code::Context& ctx) {
  sync::MutexLock lock(&mu_);
  code::Result<std::string> owner = RequiredArg(ctx, "owner");
  if (!owner.ok()) return code::Error(owner.err());
  if (code::Err err = setContext(ctx, owner.value()); err.failed()) return code::Error(err);
  return code::OK("");
}

code::Response elecCert::Save(code::Context& ctx) {
  sync::MutexLock lock(&mu_);
  code::Result<std::string> owner = RequiredArg(ctx, "owner");
  if (!owner.ok()) return code::Error(owner.err());
  code::Result<std::string> filehash = RequiredArg(ctx, "filehash");
  if (!filehash.ok()) return code::Error(filehash.err());
  code::Result<std::string> timestamp = RequiredArg(ctx, "timestamp");
  if (!timestamp.ok()) return code::Error(timestamp.err());
  // The record's JSON would write the bad bytes as U+FFFD, so the deposit
  // could never be found again under the hash the depositor knows.
  if (!IsValidUTF8(filehash.value())) {
    return code::Errors("Invalid filehash: not valid UTF-8 text");
  }

  if (code::Err err = setContext(ctx, owner.value()); err.failed()) return code::Error(err);
  putFile(owner.value(), filehash.value(), ParseTimestamp(timestamp.value()));
  // putFile has just filled User, so it is not null here.
  std::string json = EncodeUser(*User);
  // Tested before PutObject, so a refusal leaves the state as it was. The held record already
  // contains the refused deposit, but the next setContext discards it.
  if (json.size() > kMaxRecordBytes) {
    return code::Errors("Record too large: the record would be " + std::to_string(json.size()) +
                        " bytes, and a read brings back at most " +
                        std::to_string(kMaxRecordBytes));
  }
  // The node's own error text gives way to this fixed message, unlike a failed read, whose text is
  // passed on.
  if (ctx.PutObject(owner.value(), json).failed()) {
    return code::Errors("Invoke method PutObject error");
  }
  return code::OK(std::move(json));
}

code::Response elecCert::Query(code::Context& ctx) {
  sync::MutexLock lock(&mu_);
  code::Result<std::string> owner = RequiredArg(ctx, "owner");
  if (!owner.ok()) return code::Error(owner.err());
  code::Result<std::string> filehash = RequiredArg(ctx, "filehash");
  if (!filehash.ok()) return code::Error(filehash.err());

  if (code::Err err = setContext(ctx, owner.value()); err.failed()) return code::Error(err);
  code::Result<UserFile> file = getFile(owner.value(), filehash.value());
  // The lookup's own text names the owner or the hash; it is not passed on.
  if (!file.ok()) return code::Errors("Query not exist");
  return code::OK(EncodeUserFile(file.value()));
}

std::unique_ptr<elecCert> newElecCert() { return std::make_unique<elecCert>(); }

}  // namespace tarvik::contracts::certificate
