// Iterator: a forward walk over the items of a key range of contract state,
// made by Context::NewIterator.
//
//   auto it = ctx.NewIterator("user/", "user0");
//   while (it->Next()) Use(it->Key(), it->Value());
//   if (it->Error().failed()) return code::FailWith(it->Error());
//
// Call Next first; read Key and Value only after Next answered true; once
// Next answers false, Error tells the end of the range (ok) from a failure.
// Key and Value answer the item of the last Next that answered true, also
// after the walk is over; before any such Next they answer empty bytes.
// An iterator belongs to the call that made it; not thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "tarvik/err.h"

namespace tarvik::code {

class Iterator {
 public:
  virtual ~Iterator() = default;

  // Close: marks the end of use; it has no effect on the walk.
  virtual void Close() = 0;
  // Error: the failure that stopped the walk; ok if none.
  virtual Err Error() = 0;
  // Key: the key of the current item (bytes).
  virtual std::string Key() = 0;
  // Next: moves to the next item; false when the walk is over or has failed.
  virtual bool Next() = 0;
  // Value: the value of the current item (bytes).
  virtual std::string Value() = 0;
};

// PrefixEnd: the limit that makes a walk from `prefix` visit exactly the
// keys that start with `prefix`: the smallest key above all of them, made by
// dropping trailing 0xff bytes and adding one to the last byte left. Empty
// when there is no such key (an empty prefix, or one of 0xff bytes only),
// which as a limit means no end.
//
//   auto it = ctx.NewIterator("user/", PrefixEnd("user/"));  // limit "user0"
std::string PrefixEnd(std::string_view prefix);

}  // namespace tarvik::code
