/*
 * Looks up a call's arguments by name and turns their text into strings, 64-bit integers or big
 * integers. ArgText settles whether there is text to parse at all, and the ArgParser
 * specializations then give a value or an error that names the argument.
 */
#include "tarvik/args.h"

#include <string>

namespace tarvik::code {
namespace {

Err BadNumber(std::string_view name) { return Err::New("bad " + std::string(name) + " number"); }

}  // namespace

std::optional<std::string_view> ArgText(Context& ctx, std::string_view name) {
  const ArgMap& args = ctx.Args();
  auto it = args.find(std::string(name));
  // An empty value counts as absent, so no parser has to handle it.
  if (it == args.end() || it->second.empty()) return std::nullopt;
  return std::string_view(it->second);
}

Err MissingArg(std::string_view name) { return Err::New("missing " + std::string(name)); }

Result<std::string> ArgParser<std::string>::Parse(std::string_view /*name*/,
                                                  std::string_view text) {
  return std::string(text);
}

Result<int64_t> ArgParser<int64_t>::Parse(std::string_view name, std::string_view text) {
  // One grammar for every integer argument: BigInt's, then the range.
  std::optional<BigInt> n = BigInt::Parse(text);
  // 9223372036854775808 parses as a BigInt but has no int64_t, so it gets the same error as
  // "five".
  std::optional<int64_t> v = n ? n->ToInt64() : std::nullopt;
  if (!v) return BadNumber(name);
  return *v;
}

Result<BigInt> ArgParser<BigInt>::Parse(std::string_view name, std::string_view text) {
  std::optional<BigInt> n = BigInt::Parse(text);
  if (!n) return BadNumber(name);
  return std::move(*n);
}

}  // namespace tarvik::code
