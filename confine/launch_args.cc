/*
 * Turns option and environment texts into numbers, or into an error that quotes the refused text.
 * ParseSize and ParsePort read digits with std::from_chars and then account for whatever follows
 * them, so trailing characters are refused, not ignored. NodePortOf cuts an address down to the
 * text after its last colon and hands that to ParsePort, adding the rule that 0 is no port to
 * dial.
 */
#include "confine/launch_args.h"

#include <cctype>
#include <charconv>
#include <string>

namespace tarvik::confine {

code::Result<uint64_t> ParseSize(std::string_view text) {
  auto bad = [&] {
    return code::Err::New("\"" + std::string(text) +
                          "\" is not a size: give a whole number with an optional K, M or G, "
                          "e.g. 512K or 2G");
  };
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no spaces and takes no minus for an unsigned type, so "" and "-1M" end here,
  // as does a number beyond 64 bits.
  if (ec != std::errc() || end == text.data()) return bad();
  std::string_view unit(end, static_cast<size_t>(text.data() + text.size() - end));
  int shift = 0;
  if (unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return bad();
  }
  // Keeps the result below 2^63; testing before the shift means no high bits are lost. With G the
  // largest number is 8589934591, so 9999999999G is refused.
  if (value > (UINT64_MAX >> shift) >> 1) return bad();
  return value << shift;
}

code::Result<int> ParsePort(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The signed parse accepts "-1", hence the range check; "0x50" stops at the x, short of the end.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0 ||
      value > 65535) {
    return code::Err::New("\"" + std::string(text) + "\" is not a port: give 0 to 65535");
  }
  return value;
}

code::Result<int> NodePortOf(std::string_view chain_addr) {
  auto none = [&] {
    return code::Err::New("TARVIK_CHAIN_ADDR \"" + std::string(chain_addr) +
                          "\" names no TCP port (tcp://HOST:PORT); give --node-port");
  };
  constexpr std::string_view kScheme = "tcp://";
  if (chain_addr.size() < kScheme.size()) return none();
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(chain_addr[i])) != kScheme[i]) return none();
  }
  // The authority: up to a path, query or fragment; without user
  // information; an IPv6 address in brackets.
  std::string_view host = chain_addr.substr(kScheme.size());
  host = host.substr(0, host.find_first_of("/?#"));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // In "[::1]" the last colon lies before the bracket and belongs to the address; in "[::1]:7000"
  // it lies after.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return none();
  }
  code::Result<int> port = ParsePort(host.substr(colon + 1));
  if (!port.ok() || *port == 0) {
    return code::Err::New("TARVIK_CHAIN_ADDR \"" + std::string(chain_addr) +
                          "\": the port is not 1 to 65535; give --node-port");
  }
  return port;
}

}  // namespace tarvik::confine
