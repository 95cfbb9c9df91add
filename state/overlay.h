// Overlay: one call's pending writes over the committed state it reads
// through. The transaction rule of this system lives here, once, for the
// local node and for the in-memory test kit alike:
//
//   StoreReader committed(...);        // any Reader
//   state::Overlay call(committed);
//   call.Put("k", "v");                // buffered
//   call.Get("k");                     // "v": a call reads its own writes
//   call.Range("", "", 10);            // committed items merged with the writes
//   if (succeeded) store.Apply(call.writes());   // the owner applies them
//   call.Clear();
//
// Writes and deletes are buffered; Get and Range see them on top of the
// committed state; nothing reaches the committed state unless the owner
// applies writes(), which it does only for a call whose status is below 400.
// Keys and values are raw bytes, ordered byte by byte.
//
// Internal to the runtime library: this header is not installed.
//
// An Overlay does not own its Reader, which must outlive it. Not thread-safe:
// a call makes its system calls one after another. The Reader is asked for
// committed items at each Get and Range, so a concurrent commit by another
// call is seen by the next read.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::state {

// WriteSet: buffered writes by key; nullopt deletes the key.
using WriteSet = std::map<std::string, std::optional<std::string>, std::less<>>;
using Item = std::pair<std::string, std::string>;

// Reader: the committed state an Overlay reads through.
class Reader {
 public:
  virtual ~Reader() = default;
  // Get: the committed value of `key`, or nullopt when absent.
  virtual std::optional<std::string> Get(std::string_view key) = 0;
  // Range: at most `cap` committed items with start <= key < limit,
  // ascending; an empty limit means no upper bound.
  virtual std::vector<Item> Range(std::string_view start, std::string_view limit, size_t cap) = 0;
};

class Overlay {
 public:
  explicit Overlay(Reader& committed) : committed_(committed) {}

  // Get: the call's own write of `key` if it made one (nullopt for a
  // delete), else the committed value.
  std::optional<std::string> Get(std::string_view key) const;
  void Put(std::string_view key, std::string_view value);
  void Delete(std::string_view key);
  // Range: at most `cap` items with start <= key < limit in byte order (an
  // empty limit is no bound) of the committed state with the call's writes
  // on top: a buffered put adds or replaces an item, a buffered delete hides
  // one. A cap of SIZE_MAX is no cap.
  std::vector<Item> Range(std::string_view start, std::string_view limit, size_t cap) const;

  // writes: what the owner applies when the call succeeds.
  const WriteSet& writes() const { return writes_; }
  // Take: hands the writes over and leaves the overlay empty.
  WriteSet Take() { return std::exchange(writes_, {}); }
  // Clear: drops the writes, as for a call that failed.
  void Clear() { writes_.clear(); }

 private:
  Reader& committed_;
  WriteSet writes_;
};

}  // namespace tarvik::state
