// Map: typed values under typed keys, all in one part of contract state (the
// keys that start with the map's prefix), with walks that hand back decoded
// keys and values.
//
//   // A registry's entries, stored as "r/" + name (see <tarvik/key_codec.h>).
//   const code::Map<std::string, std::string> kEntries("r/");
//   // One vote per (proposal, voter): keys "v/" + proposal 00 01 + voter.
//   const code::Map<std::tuple<std::string, std::string>, int64_t> kVotes("v/");
//
//   code::Result<std::optional<int64_t>> v = kVotes.Get(ctx, {proposal, voter});
//   if (code::Err e = kVotes.Set(ctx, {proposal, voter}, 1); e.failed()) ...
//
//   auto walk = kVotes.WalkPrefix(ctx, proposal);  // every voter of one proposal
//   while (walk.Next()) Use(std::get<1>(walk.Key()), walk.Value());
//   if (walk.Error().failed()) return code::FailWith(walk.Error());
//
// The state key of `key` is prefix + EncodeKey(key) (<tarvik/key_codec.h>:
// the format is stored data, and keeps order). Give each map of a contract
// its own prefix, none a prefix of another's (a walk of "a/" would meet the
// keys of a map with the prefix "a/b"), and none also the key of an Item.
//
// Get, GetOr, Set, Delete and Add behave, and fail, as Item's do
// (<tarvik/item.h>). A Map holds its prefix and nothing else: one Map serves
// every call on every thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik/context.h"
#include "tarvik/err.h"
#include "tarvik/item.h"
#include "tarvik/iterator.h"
#include "tarvik/key_codec.h"
#include "tarvik/value_codec.h"

namespace tarvik::code {

namespace state_detail {
Err BadStoredKey(std::string_view key);
}  // namespace state_detail

// KeyRange: the keys from `from` (included) up to `to` (excluded), in key
// order; an unset bound is the start or the end of the map.
template <typename K>
struct KeyRange {
  std::optional<K> from;
  std::optional<K> to;
};

// MapPage: at most the asked number of entries, in key order, and the key of
// the entry that follows them (nullopt at the end): start the next page there
// (MapWalk::StartAt).
template <typename K, typename V>
struct MapPage {
  std::vector<std::pair<K, V>> entries;
  std::optional<K> next;
};

// MapWalk: a forward walk over entries of a Map, made by its Walk...
// functions. Like code::Iterator (<tarvik/iterator.h>): call Next first and
// read Key and Value only after it answered true; once Next answers false,
// Error tells the end of the walk (ok) from a failure: the context's failure
// unchanged, "bad stored key <key>" for a state key under the prefix that
// does not decode as a key of the map (written by other code), or Item's
// "bad stored value at key ..." for a value. It sends nothing until the first
// Next. Belongs to its call; not thread-safe.
template <typename K, typename V, typename Codec = ValueCodec<V>>
class MapWalk {
 public:
  MapWalk(Context& ctx, std::string prefix, std::string start, std::string limit)
      : ctx_(&ctx),
        prefix_(std::move(prefix)),
        start_(std::move(start)),
        limit_(std::move(limit)) {}

  // StartAt: before the first Next, skips the entries whose key sorts before
  // `key` (a page's `next`); a walk that already starts later stays as is.
  void StartAt(const K& key) {
    std::string at = prefix_ + EncodeKey(key);
    if (at > start_) start_ = std::move(at);
  }

  bool Next() {
    if (done_) return false;
    if (!it_) it_ = ctx_->NewIterator(start_, limit_);
    if (!it_->Next()) return Stop(it_->Error());
    std::string state_key = it_->Key();
    // A node may hand back the limit itself; the walk ends before it.
    if (!limit_.empty() && state_key >= limit_) return Stop(Err());
    std::optional<K> key = DecodeKey<K>(std::string_view(state_key).substr(prefix_.size()));
    if (!key) return Stop(state_detail::BadStoredKey(state_key));
    Result<V> value = Codec::Decode(it_->Value());
    if (!value.ok()) return Stop(state_detail::BadStoredValue(state_key, value.err()));
    key_ = std::move(*key);
    value_ = std::move(value).value();
    return true;
  }
  const K& Key() const { return *key_; }
  const V& Value() const { return *value_; }
  Err Error() const { return err_; }

  // Take: the next `count` entries as a page (one more is read to know the
  // page's `next`).
  Result<MapPage<K, V>> Take(size_t count) {
    MapPage<K, V> page;
    while (Next()) {
      if (page.entries.size() == count) {
        page.next = Key();
        break;
      }
      page.entries.emplace_back(Key(), Value());
    }
    if (err_.failed()) return err_;
    return page;
  }

 private:
  bool Stop(Err err) {
    done_ = true;
    err_ = std::move(err);
    if (it_) it_->Close();
    return false;
  }

  Context* ctx_;
  std::string prefix_;
  std::string start_;
  std::string limit_;
  std::unique_ptr<Iterator> it_;
  std::optional<K> key_;
  std::optional<V> value_;
  bool done_ = false;
  Err err_;
};

template <typename K, typename V, typename Codec = ValueCodec<V>>
class Map {
 public:
  using Walker = MapWalk<K, V, Codec>;

  explicit Map(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }
  // StateKey: the state key under which `key` is stored.
  std::string StateKey(const K& key) const { return prefix_ + EncodeKey(key); }

  Result<std::optional<V>> Get(Context& ctx, const K& key) const {
    return state_detail::Get<V, Codec>(ctx, StateKey(key));
  }
  Result<V> GetOr(Context& ctx, const K& key, V fallback) const {
    Result<std::optional<V>> got = Get(ctx, key);
    if (!got.ok()) return got.err();
    if (!got->has_value()) return fallback;
    return std::move(**got);
  }
  Err Set(Context& ctx, const K& key, const V& value) const {
    return state_detail::Set<V, Codec>(ctx, StateKey(key), value);
  }
  Err Delete(Context& ctx, const K& key) const { return ctx.DeleteObject(StateKey(key)); }
  Result<V> Add(Context& ctx, const K& key,
                const V& delta) const requires state_detail::Counter<V> {
    return state_detail::Add<V, Codec>(ctx, StateKey(key), delta);
  }

  // Walk: every entry of the map, in key order.
  Walker Walk(Context& ctx) const { return Walker(ctx, prefix_, prefix_, PrefixEnd(prefix_)); }

  // Walk: the entries of `range`, in key order.
  Walker Walk(Context& ctx, const KeyRange<K>& range) const {
    return Walker(ctx, prefix_, range.from ? StateKey(*range.from) : prefix_,
                  range.to ? StateKey(*range.to) : PrefixEnd(prefix_));
  }

  // WalkPrefix: for a tuple key, the entries whose first parts equal
  // `leading` (fewer parts than the key has), in key order.
  template <typename... Leading>
  Walker WalkPrefix(Context& ctx, const Leading&... leading) const {
    std::string start = prefix_ + EncodeKeyPrefix<K>(leading...);
    std::string limit = PrefixEnd(start);
    return Walker(ctx, prefix_, std::move(start), std::move(limit));
  }

  // WalkStartingWith: for a map keyed by one string, the entries whose key
  // starts with `text` (any text: "" walks them all), in key order.
  Walker WalkStartingWith(Context& ctx,
                          std::string_view text) const requires std::is_same_v<K, std::string> {
    std::string start = prefix_ + std::string(text);
    std::string limit = PrefixEnd(start);
    return Walker(ctx, prefix_, std::move(start), std::move(limit));
  }

 private:
  std::string prefix_;
};

}  // namespace tarvik::code
