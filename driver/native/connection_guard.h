// The connection guard: puts an OversizeScanner (oversize_scanner.h) between
// the sockets of the NativeCode server's connections and the framework that
// reads them, so that no request message larger than the limit is ever
// read into memory.
//
// The framework owns those sockets and reads them itself, so the guard sits
// where it calls the C library: this file defines accept, accept4, recvmsg
// and close for the whole program, each passing on to the next definition
// (the C library's, or a sanitizer's in front of it). Once armed, a
// connection accepted on the guarded port is remembered by its descriptor;
// recvmsg on it hands back what the scanner lets through, with the stand-ins
// in place; close forgets it. Every other descriptor, and every call before
// the guard is armed, goes straight through (one atomic load).
//
//   GuardAcceptedConnections(0);          // before the server starts
//   server = builder.BuildAndStart();
//   GuardAcceptedConnections(bound_port); // once the port is known
//   ...
//   if (auto size = OversizedRequestSize(bytes)) refuse(*size);
//
// The scanner's tag is drawn at random when the guard is first armed, so no
// peer can send a real message that reads as a stand-in.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvik::driver::native {

// GuardAcceptedConnections: from now on, guard every connection this
// process accepts on local port `port`, or on any port when `port` is 0.
void GuardAcceptedConnections(int port);

// OversizedRequestSize: the size a request message announced when `message`
// is the stand-in the guard put in its place; nothing for any other message,
// and always nothing while the guard has never been armed.
std::optional<uint64_t> OversizedRequestSize(std::string_view message);

}  // namespace tarvik::driver::native
