// kvIterator: the runtime's Iterator, a forward walk over a key range of the
// contract's state that the node hands out page by page.
//
//   std::unique_ptr<code::Iterator> it = ctx.NewIterator("user/", "user0");
//   while (it->Next()) Use(it->Key(), it->Value());
//   if (it->Error().failed()) return code::Error(it->Error());
//
// Each page is one "NewIterator" system call carrying the call's header, the
// current start key, the unchanged limit and a cap of MAX_ITERATOR_CAP items.
// Pages are fetched lazily: making the iterator sends nothing, and a page is
// asked for only when Next has handed out every item of the previous one.
// The next start key is the last key received followed by one 0x00 byte, the
// least key above it: no key of the range is asked for twice, and none is
// skipped (keys of the form <last key> 0x00 ... included). Only an empty page ends
// the walk; a page shorter than the cap is followed by one more request. The
// iterator takes pages as the node sends them (no check of order, bounds or
// size).
//
// States: walking, ended (an empty page came back) and failed (a page request
// failed; Error answers the bridge's error unchanged). Ended and failed are
// final: Next answers false without sending anything.
//
// Key and Value answer the item of the last Next that answered true, also
// after the walk has ended or failed. Before the first such Next there is no
// current item and both answer empty bytes, as a read of nothing would.
//
// Close does nothing: a later Next goes on with the walk.
//
// Ownership: the iterator shares its context's ownership (code::KeepContext),
// so an iterator kept past its call stays valid; its later page requests
// carry the finished call's id. Not thread-safe: it belongs to the thread of
// the call that made it.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract.pb.h"
#include "exec/contract_context.h"
#include "tarvik/iterator.h"

namespace tarvik::exec {

// MAX_ITERATOR_CAP: the `cap` of every page request.
inline constexpr int MAX_ITERATOR_CAP = 100;

class kvIterator : public code::Iterator {
 public:
  // `c` is shared; see Ownership above.
  kvIterator(std::shared_ptr<contractContext> c, std::string_view start, std::string_view limit);

  kvIterator(const kvIterator&) = delete;
  kvIterator& operator=(const kvIterator&) = delete;

  void Close() override;
  code::Err Error() override;
  std::string Key() override;
  bool Next() override;
  std::string Value() override;

 private:
  // Load: fetches the page that begins at start_ into buf_; sets end_ on an
  // empty page and err_ on a failed request.
  void Load();

  google::protobuf::RepeatedPtrField<contract::sdk::IteratorItem> buf_;
  std::optional<contract::sdk::IteratorItem> curBuf_;
  int curIdx_ = 0;
  std::shared_ptr<contractContext> c_;
  bool end_ = false;
  code::Err err_;
  std::string start_;
  const std::string limit_;
};

// newKvIterator: a walking iterator over [start, limit] of `c`'s state, as
// the node bounds it; sends nothing.
std::unique_ptr<kvIterator> newKvIterator(std::shared_ptr<contractContext> c,
                                          std::string_view start, std::string_view limit);

}  // namespace tarvik::exec
