// RequiredArg and OptionalArg: a call's named argument, read and converted
// in one step, failing with the standard message.
//
//   code::Result<std::string> name = code::RequiredArg<std::string>(ctx, "name");
//   if (!name.ok()) return code::FailWith(name.err());      // "missing name"
//   code::Result<code::BigInt> by = code::RequiredArg<code::BigInt>(ctx, "by");
//   if (!by.ok()) return code::FailWith(by.err());          // "bad by number"
//   code::Result<int64_t> limit = code::OptionalArg<int64_t>(ctx, "limit", 10);
//
// The types: std::string (the argument's bytes as they came), int64_t and
// BigInt (strict base-10 text, as BigInt::Parse reads it: an optional sign,
// then digits only).
//
// How they fail (the texts are the ones the points contract answers):
// - "missing <name>": a required argument that is absent or empty. An
//   empty value counts as absent: a node's command line sends `name=` for
//   "no value", and no operation wants an empty name.
// - "bad <name> number": an int64_t or BigInt argument whose text is not a
//   base-10 integer, or, for int64_t, lies outside its range.
// An optional argument that is absent or empty answers its fallback (or
// nullopt, without one); present, it fails as a required one does.
//
// `name` is written by the contract's author and appears in the message, so
// it is plain text. They read ctx.Args() and change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tarvik/bigint.h"
#include "tarvik/context.h"
#include "tarvik/err.h"

namespace tarvik::code {

// ArgParser<T>::Parse(name, text): the value of a present, non-empty
// argument, or the "bad <name> ..." failure. Defined for the types above.
template <typename T>
struct ArgParser;

template <>
struct ArgParser<std::string> {
  static Result<std::string> Parse(std::string_view name, std::string_view text);
};
template <>
struct ArgParser<int64_t> {
  static Result<int64_t> Parse(std::string_view name, std::string_view text);
};
template <>
struct ArgParser<BigInt> {
  static Result<BigInt> Parse(std::string_view name, std::string_view text);
};

// ArgText: the text of argument `name` when present and not empty.
std::optional<std::string_view> ArgText(Context& ctx, std::string_view name);
// MissingArg: the failure "missing <name>".
Err MissingArg(std::string_view name);

// RequiredArg: argument `name` as a T; "missing <name>" when absent or empty.
template <typename T>
Result<T> RequiredArg(Context& ctx, std::string_view name) {
  std::optional<std::string_view> text = ArgText(ctx, name);
  if (!text) return MissingArg(name);
  return ArgParser<T>::Parse(name, *text);
}

// OptionalArg: argument `name` as a T, or nullopt when absent or empty.
template <typename T>
Result<std::optional<T>> OptionalArg(Context& ctx, std::string_view name) {
  std::optional<std::string_view> text = ArgText(ctx, name);
  if (!text) return std::optional<T>();
  Result<T> value = ArgParser<T>::Parse(name, *text);
  if (!value.ok()) return value.err();
  return std::optional<T>(std::move(value).value());
}

// OptionalArg: argument `name` as a T, or `fallback` when absent or empty.
template <typename T, typename U>
requires std::is_constructible_v<T, U&&> Result<T> OptionalArg(Context& ctx, std::string_view name,
                                                               U&& fallback) {
  std::optional<std::string_view> text = ArgText(ctx, name);
  if (!text) return T(std::forward<U>(fallback));
  return ArgParser<T>::Parse(name, *text);
}

}  // namespace tarvik::code
