// driver: the native driver of a contract program (see <tarvik/serve.h>).
//
// Serve runs, in order: read TARVIK_CHAIN_ADDR and TARVIK_CODE_PORT (empty
// counts as unset; each missing one ends the process), make the service
// object and its client channel, start the gRPC server on
// 127.0.0.1:<TARVIK_CODE_PORT> (a port in use fails: SO_REUSEPORT is off),
// take over SIGINT, SIGTERM and SIGPIPE, then loop until a signal arrives or
// no Ping came for longer than the ping timeout (checked once per second),
// stop the server gracefully (every call in progress reports its output
// first), log "native code ended" and return. A start-up failure ends the
// process through Panic (status 2).
#pragma once

#include <chrono>
#include <string>

#include "tarvik/driver.h"

namespace tarvik::driver::native {

inline constexpr std::chrono::nanoseconds kDefaultPingTimeout = std::chrono::seconds(3);
inline constexpr std::chrono::nanoseconds kWatchdogPeriod = std::chrono::seconds(1);

class driver final : public code::Driver {
 public:
  void Serve(code::Contract& contract) override;
};

// getPingTimeout: TARVIK_PING_TIMEOUT in whole seconds (an optional sign and
// digits only, within a signed 64-bit integer), 3 s when empty or not such a
// number. Zero and negative values are kept. Values too large for a
// nanosecond count saturate, which turns the watchdog off in effect (no
// time since the last Ping exceeds it): the setting for a debugger.
std::chrono::nanoseconds getPingTimeout();

// ParsePingTimeout: the same rule on a given text.
std::chrono::nanoseconds ParsePingTimeout(const std::string& text);

// ListenError: why 127.0.0.1:<port> cannot be listened on, or empty if it
// can (checked by binding a socket the way the server does).
std::string ListenError(const std::string& port);

}  // namespace tarvik::driver::native
