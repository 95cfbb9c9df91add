// elecCert: the deposit certificate contract. For each owner it keeps the
// hashes of the files the owner deposited, each with the time the depositor
// gave, as one JSON `User` record in contract state under the owner's bytes.
//
// Operations the node calls by name:
//   Initialize(owner)                     loads the owner's record; writes nothing
//   Save(owner, filehash, timestamp)      adds or replaces one deposit; body = whole record
//   Query(owner, filehash)                body = that deposit's JSON
//
//   std::unique_ptr<elecCert> contract = newElecCert();
//   tarvik::driver::Serve(*contract);
//
// Thread-safe: one object serves every call of the process. Each operation
// runs under the object's lock, so the record it holds is never replaced or
// changed by another call while it works (Save keeps the lock across its
// read and its write of the owner's record).
//
// Reading an owner's record is careful about two things that could otherwise
// lose deposits:
//  - A failed read means "no record" only when the node said so (NOT_FOUND,
//    or UNKNOWN from a node handler's plain failure; code::MeansAbsent). Any
//    other failure (connection down, call cancelled, node overloaded, broken
//    or refusing the read) fails the operation with its own text, so Save
//    never replaces a record it could not see.
//  - A stored value that does not decode as a User record is never
//    overwritten: the operation fails with a message naming the problem.
// Save also refuses a filehash that is not valid UTF-8, since the record's
// JSON would keep it in a form that Query could never find, and a deposit
// that would grow the owner's record past kMaxRecordBytes, which no later
// read could bring back: every operation for that owner would fail from then
// on. The refusal ("Record too large: ...") writes nothing, and the record
// stays as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "contracts/certificate/record.h"
#include "sync/mutex.h"
#include "tarvik/contract.h"

namespace tarvik::contracts::certificate {

// kMaxReplyBytes: the largest reply a contract program accepts from the node
// (gRPC's default receive limit, which the program keeps).
inline constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// GetResponseBytes: the size of the GetResponse that carries a value of `n`
// bytes: the tag byte of field 1, the length as a base-128 varint, the bytes.
constexpr size_t GetResponseBytes(size_t n) {
  size_t varint = 1;
  for (size_t rest = n >> 7; rest != 0; rest >>= 7) ++varint;
  return 1 + varint + n;
}

// MaxValueInReply: the largest value whose GetResponse fits in `limit` bytes.
constexpr size_t MaxValueInReply(size_t limit) {
  size_t n = limit;
  while (n > 0 && GetResponseBytes(n) > limit) --n;
  return n;
}

// kMaxRecordBytes: the largest stored record a read can bring back.
inline constexpr size_t kMaxRecordBytes = MaxValueInReply(kMaxReplyBytes);
static_assert(kMaxRecordBytes == 4194299, "4 MiB less one tag byte and a 4-byte length");

class elecCert : public code::Contract {
 public:
  code::Response Initialize(code::Context& ctx) override;
  code::Response Save(code::Context& ctx);
  code::Response Query(code::Context& ctx);

  const code::Exports& exports() const override;

 private:
  // setContext: loads the record of `user` into User, or holds none when the
  // node has no record for it. On failure holds none and answers the error.
  code::Err setContext(code::Context& ctx, const std::string& user) TARVIK_REQUIRES(mu_);
  // putFile: stores a deposit of `filehash` with time `ts` in the held
  // record, or starts a record for `user` when none is held.
  void putFile(const std::string& user, const std::string& filehash, int64_t ts)
      TARVIK_REQUIRES(mu_);
  // getFile: the held record's deposit for `filehash`, or an error.
  code::Result<UserFile> getFile(const std::string& user, const std::string& filehash) const
      TARVIK_REQUIRES(mu_);

  sync::Mutex mu_;
  // The record of the operation in progress, or none.
  std::unique_ptr<certificate::User> User TARVIK_GUARDED_BY(mu_);
};

// newElecCert: a contract object that holds no record.
std::unique_ptr<elecCert> newElecCert();

}  // namespace tarvik::contracts::certificate
