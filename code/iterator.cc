/*
 * Computes the exclusive upper bound of the keys that share a prefix.
 */
#include "tarvik/iterator.h"

namespace tarvik::code {

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
  // The last byte is now below 0xff, so adding one cannot wrap: "user/" gives "user0", and
  // "a\xff", cut to "a", gives "b".
  if (!end.empty()) end.back() = static_cast<char>(end.back() + 1);
  return end;
}

}  // namespace tarvik::code
