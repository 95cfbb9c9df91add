// Serve: the entry function of a contract program.
//
//   #include <tarvik/serve.h>
//
//   int main() {
//     MyContract contract;
//     tarvik::driver::Serve(contract);
//   }
//
// Reads TARVIK_CHAIN_ADDR, TARVIK_CODE_PORT, TARVIK_PING_TIMEOUT and
// TARVIK_CALL_THREADS (the number of call threads), connects to the node,
// serves the contract on 127.0.0.1 and returns when the program is to stop
// (a signal or the node's pings ceasing), once every call in progress has
// reported its output. A start-up failure ends the process with status 2.
// The ping watchdog is off in effect for a TARVIK_PING_TIMEOUT above
// 9223372036 seconds (the most a nanosecond count holds): a debugger can
// stop the program for as long as it likes (devnode --debug sets
// 9223372036854775807).
// With TARVIK_LIST_EXPORTS=1 it serves nothing: it prints the names of the
// methods a node may call (the callable entries of the export table and
// Initialize, one per line in byte order) on standard output
// and ends the process with status 0 (1 when the names could not be
// written). Any other value of the variable is ignored.
// `contract` must outlive the call; its operations run on the call threads,
// several at once (see <tarvik/contract.h>).
//
// Serve runs the program: call it once per process, from main, and return
// from main when it returns. It changes process-wide state and never
// restores it, so it is not made to be called again:
// - Signals: once the server listens, Serve takes over SIGINT, SIGTERM and
//   SIGPIPE with handlers of its own. The first of them to arrive stops the
//   serving (logged as "receive signal " and the signal's description);
//   later ones change nothing. The handlers stay after Serve returns, so
//   from then on these signals no longer end the process. A program must
//   not install handlers of its own for them. SIGPIPE counts as a request
//   to stop: a contract that writes to a pipe or socket whose reader has
//   gone (write(2), or send(2) without MSG_NOSIGNAL) stops its program.
// - gRPC's and protobuf's own diagnostics are kept off standard error from
//   the start (set TARVIK_FRAMEWORK_LOG to a non-empty value to keep them).
// - The server, its threads and the connection to the node are made once
//   and live until the process ends.
#pragma once

namespace tarvik::code {
class Contract;
}

namespace tarvik::driver {

void Serve(code::Contract& contract);

}  // namespace tarvik::driver
