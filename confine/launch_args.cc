#include "confine/launch_args.h"

#include <charconv>
#include <string>

#include "driver/native/url.h"

namespace tarvik::confine {

code::Result<uint64_t> ParseSize(std::string_view text) {
  auto bad = [&] {
    return code::Err::New("\"" + std::string(text) +
                          "\" is not a size: give a whole number with an optional K, M or G, "
                          "e.g. 512K or 2G");
  };
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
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
  if (value > (UINT64_MAX >> shift) >> 1) return bad();
  return value << shift;
}

code::Result<int> ParsePort(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0 ||
      value > 65535) {
    return code::Err::New("\"" + std::string(text) + "\" is not a port: give 0 to 65535");
  }
  return value;
}

code::Result<int> NodePortOf(std::string_view chain_addr) {
  code::Result<driver::native::URL> url = driver::native::ParseURL(chain_addr);
  if (!url.ok()) return code::Err::New("TARVIK_CHAIN_ADDR: " + url.err().text());
  const std::string& host = url->host;
  size_t colon = host.rfind(':');
  if (url->scheme != "tcp" || colon == std::string::npos ||
      (host.rfind(']') != std::string::npos && colon < host.rfind(']'))) {
    return code::Err::New("TARVIK_CHAIN_ADDR \"" + std::string(chain_addr) +
                          "\" names no TCP port (tcp://HOST:PORT); give --node-port");
  }
  code::Result<int> port = ParsePort(std::string_view(host).substr(colon + 1));
  if (!port.ok() || *port == 0) {
    return code::Err::New("TARVIK_CHAIN_ADDR \"" + std::string(chain_addr) +
                          "\": the port is not 1 to 65535; give --node-port");
  }
  return port;
}

}  // namespace tarvik::confine
