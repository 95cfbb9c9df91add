// tarvikdb: the points contract's write-back cache of integers over contract
// state; tarvikmap: a named map of integers on top of it.
//
//   tarvikdb db;
//   code::BigInt& supply = db.Int("totalSupply");  // zero, nothing read
//   tarvikmap balances = db.Map("balanceOf");
//   db.SetContext(ctx);                             // reloads every cached entry
//   balances.Get("alice") += 5;                     // changed in place
//   if (code::Err e = db.Commit(); e.failed()) ...  // writes every cached entry
//
// State keys: "I" + scalar name; "M" + map name + one zero byte + entry key.
// Values: canonical base-10 text. A key that state lacks reads as zero.
//
// Integer objects handed out stay the same objects, at the same address, for
// the life of the store; entries are never removed or replaced, only changed
// in place (SetContext reloads them).
//
// A failed read is "state lacks the key" only when the node said so: NOT_FOUND,
// or UNKNOWN (a node handler's plain failure); see code::MeansAbsent. Every
// other failure is thrown as StoreError, and the store's owner turns it into
// a failed response with nothing committed:
//  - a read that failed on the way to the node (UNAVAILABLE, CANCELLED,
//    DEADLINE_EXCEEDED, ...) or that the node refused (PERMISSION_DENIED,
//    FAILED_PRECONDITION, ABORTED, ...) says nothing about the key; taking it
//    as zero would let the next commit write zeros over real numbers;
//  - a stored value that is not base-10 text, in Get and in SetContext alike
//    (guessing a value would have a later commit write the guess back).
//
// Not thread-safe and holds no lock: the owner serialises every use.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarvik/bigint.h"
#include "tarvik/context.h"
#include "tarvik/err.h"

namespace tarvik::contracts::points {

// StoreError: a read that must fail the whole call; what() is the response's
// message.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class tarvikmap;

class tarvikdb {
 public:
  tarvikdb() = default;
  tarvikdb(const tarvikdb&) = delete;
  tarvikdb& operator=(const tarvikdb&) = delete;

  // Int: the scalar entry `name` ("I" + name); created as zero without a read.
  code::BigInt& Int(std::string_view name);
  // Map: a view named `name` over this store; reads nothing.
  tarvikmap Map(std::string name);
  // SetContext: binds the store to `call` and reloads every cached entry from
  // state, in place (absent keys become zero). Throws StoreError. The store
  // keeps a share of `call` until the next SetContext (code::KeepContext).
  void SetContext(code::Context& call);
  // Commit: writes every cached entry as base-10 text through the bound
  // context; stops at, and answers, the first failed write.
  code::Err Commit();

 private:
  friend class tarvikmap;

  // Lookup: the entry under the full state key, read from state when not cached.
  code::BigInt& Lookup(std::string key);
  // Load: the number state holds under `key` (zero if absent). Throws StoreError.
  code::BigInt Load(const std::string& key);

  // ctx: the context of the call the store is bound to; null until the first
  // SetContext. A share of it (code::KeepContext): the store keeps the last
  // call's context after that call has ended, and it must stay valid there.
  std::shared_ptr<code::Context> ctx;
  // dirty: the cache, state key (bytes) to integer; node-stable, never shrinks.
  std::map<std::string, std::unique_ptr<code::BigInt>, std::less<>> dirty;
};

// tarvikmap: a view of the entries "M" + name + "\0" + key. Holds nothing of
// its own; two views of one name over one store see the same entries.
class tarvikmap {
 public:
  tarvikmap(tarvikdb& store, std::string map_name) : db(store), name(std::move(map_name)) {}

  // Get: the entry for `key`, read from state when not yet cached. Throws
  // StoreError.
  code::BigInt& Get(std::string_view key);

 private:
  tarvikdb& db;
  std::string name;
};

}  // namespace tarvik::contracts::points
