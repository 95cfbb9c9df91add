// KeyCodec: how a Map (<tarvik/map.h>) writes its keys into state keys, so
// that byte order of the state keys is the order of the keys and a walk over
// leading parts of a composite key is a walk over a byte prefix.
//
//   code::EncodeKey(std::string("home"))                   // "home"
//   code::EncodeKey(int64_t{1})                             // 80 00 00 00 00 00 00 01
//   code::EncodeKey(std::tuple<std::string, std::string>{"p1", "alice"})
//                                                           // "p1" 00 01 "alice"
//   code::DecodeKey<int64_t>(bytes)                         // nullopt unless 8 bytes
//
// THE BYTE FORMAT IS STORED DATA: changing it makes existing state
// unreadable. A key is a sequence of parts: a single value is one part, a
// std::tuple is its elements in order (a tuple inside a tuple adds its own
// elements in place). Each part is written as follows:
// - std::string, the LAST part of the key: its bytes, as they are. A map
//   keyed by one string therefore stores exactly prefix + string, the key
//   format a contract that glues "r/" + name by hand already has.
// - std::string, any other part: each byte as it is, except 0x00, written
//   as 00 ff; then the terminator 00 01. Any byte may occur in the text, and
//   a shorter text sorts before a longer one that starts with it.
// - an integer type of N bytes (int64_t, uint32_t, ..., not bool): N bytes,
//   most significant first; for a signed type the sign bit is inverted, so
//   negative numbers sort before positive ones. Fixed width: the same, last
//   part or not.
// A key of several parts thus sorts by its first part, then by its second,
// and so on, and the keys whose leading parts are given all start with the
// bytes of those parts (EncodeKeyPrefix).
//
// Decoding is strict: bytes that no key of the type encodes to (an integer
// part cut short, a bad 00 escape, bytes left over) answer nullopt. Another
// key type can be supported by specialising KeyCodec with the same two
// members.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tarvik::code {

// KeyCodec<K>:
//   static void Append(std::string& out, const K& key, bool last);
//   static bool Read(std::string_view& in, bool last, K& key);  // consumes
// `last` says whether the part ends the key.
template <typename K>
struct KeyCodec;

template <>
struct KeyCodec<std::string> {
  static void Append(std::string& out, const std::string& key, bool last) {
    if (last) {
      out += key;
      return;
    }
    for (char c : key) {
      out += c;
      if (c == '\0') out += '\xff';
    }
    out += '\0';
    out += '\x01';
  }
  static bool Read(std::string_view& in, bool last, std::string& key) {
    if (last) {
      key.assign(in);
      in = {};
      return true;
    }
    key.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != '\0') {
        key += in[i];
        continue;
      }
      if (i + 1 == in.size()) return false;
      if (in[i + 1] == '\x01') {
        in.remove_prefix(i + 2);
        return true;
      }
      if (in[i + 1] != '\xff') return false;
      key += '\0';
      ++i;
    }
    return false;  // no terminator
  }
};

template <typename I>
requires(std::integral<I> && !std::same_as<I, bool>) struct KeyCodec<I> {
  using U = std::make_unsigned_t<I>;
  static constexpr U kFlip = std::is_signed_v<I> ? U(U(1) << (sizeof(I) * 8 - 1)) : U(0);

  static void Append(std::string& out, const I& key, bool /*last*/) {
    U u = static_cast<U>(key) ^ kFlip;
    for (size_t i = sizeof(I); i-- > 0;) out += static_cast<char>((u >> (i * 8)) & 0xff);
  }
  static bool Read(std::string_view& in, bool /*last*/, I& key) {
    if (in.size() < sizeof(I)) return false;
    U u = 0;
    for (size_t i = 0; i < sizeof(I); ++i) {
      u = static_cast<U>((u << 8) | static_cast<unsigned char>(in[i]));
    }
    in.remove_prefix(sizeof(I));
    key = static_cast<I>(u ^ kFlip);
    return true;
  }
};

template <typename... Parts>
struct KeyCodec<std::tuple<Parts...>> {
  static void Append(std::string& out, const std::tuple<Parts...>& key, bool last) {
    AppendFrom<0>(out, key, last);
  }
  static bool Read(std::string_view& in, bool last, std::tuple<Parts...>& key) {
    return ReadFrom<0>(in, last, key);
  }

 private:
  template <size_t I>
  static void AppendFrom(std::string& out, const std::tuple<Parts...>& key, bool last) {
    if constexpr (I < sizeof...(Parts)) {
      using Part = std::tuple_element_t<I, std::tuple<Parts...>>;
      KeyCodec<Part>::Append(out, std::get<I>(key), last && I + 1 == sizeof...(Parts));
      AppendFrom<I + 1>(out, key, last);
    }
  }
  template <size_t I>
  static bool ReadFrom(std::string_view& in, bool last, std::tuple<Parts...>& key) {
    if constexpr (I < sizeof...(Parts)) {
      using Part = std::tuple_element_t<I, std::tuple<Parts...>>;
      if (!KeyCodec<Part>::Read(in, last && I + 1 == sizeof...(Parts), std::get<I>(key))) {
        return false;
      }
      return ReadFrom<I + 1>(in, last, key);
    }
    return true;
  }
};

// EncodeKey: the bytes of `key`.
template <typename K>
std::string EncodeKey(const K& key) {
  std::string out;
  KeyCodec<K>::Append(out, key, /*last=*/true);
  return out;
}

// DecodeKey: the key whose bytes are `bytes`, or nullopt when no key of
// type K has them.
template <typename K>
std::optional<K> DecodeKey(std::string_view bytes) {
  K key{};
  if (!KeyCodec<K>::Read(bytes, /*last=*/true, key) || !bytes.empty()) return std::nullopt;
  return key;
}

// IsTupleKey: true for the composite (std::tuple) key types.
template <typename K>
inline constexpr bool IsTupleKey = false;
template <typename... Parts>
inline constexpr bool IsTupleKey<std::tuple<Parts...>> = true;

// EncodeKeyPrefix<K>(leading...): the bytes every key of tuple type K whose
// first parts equal `leading` starts with, and no other key of K. Give fewer
// parts than K has (all of them is EncodeKey's job).
//
//   code::EncodeKeyPrefix<std::tuple<std::string, int64_t>>(std::string("p1"))
template <typename K, typename... Leading>
std::string EncodeKeyPrefix(const Leading&... leading) {
  static_assert(IsTupleKey<K>,
                "a key prefix is made of leading parts of a std::tuple key; a map keyed by one "
                "string walks the keys that start with a text with WalkStartingWith");
  static_assert(sizeof...(Leading) < std::tuple_size_v<K>,
                "a key prefix gives fewer parts than the key has");
  std::string out;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (KeyCodec<std::tuple_element_t<I, K>>::Append(out, std::tuple_element_t<I, K>(leading),
                                                  /*last=*/false),
     ...);
  }
  (std::index_sequence_for<Leading...>{});
  return out;
}

}  // namespace tarvik::code
