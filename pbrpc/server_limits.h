// ServerLimits: what one local peer can make a gRPC server of ours hold,
// set with the framework's own mechanisms.
//
//   grpc::ServerBuilder builder;
//   ApplyServerLimits(builder, "native-code");
//
// Both ends of the protocol serve on loopback ports that any local process
// can reach, so each server bounds what a connection may cost it:
// - a memory quota for everything the transport reads and keeps (requests
//   being received, connection buffers): past it, the transport stops
//   reading and refuses what does not fit, with ResourceExhausted;
// - a few concurrent streams per connection: a node's client queues calls
//   past the limit itself, and a peer that opens more is cut off;
// - a cap on the headers of a request;
// - a bound on how long a connection may take to say it speaks HTTP/2;
// - flow-control windows that stay at the protocol's initial size instead
//   of growing with the measured bandwidth: a peer holding many streams
//   open then has the server buffer 64 KiB for each, not megabytes. Calls
//   of the usual size fit in one window; a request of megabytes takes a
//   few more round trips on loopback.
#pragma once

#include <grpcpp/server_builder.h>

namespace tarvik::pbrpc {

// The memory quota: a request message of twice the largest size the
// programs accept (4 MiB), with room for the transport's own buffers. A
// request up to 8 MiB is read whole and refused by size in the service's
// own words; a larger one may be refused by the transport first
// (ResourceExhausted, "Received RST_STREAM with error code 11" on the
// client's side).
inline constexpr int kServerMemoryQuotaBytes = 10 * 1024 * 1024;
// Concurrent streams per connection.
inline constexpr int kServerMaxConcurrentStreams = 16;
// The largest header block of a request.
inline constexpr int kServerMaxMetadataBytes = 16 * 1024;
// How long a new connection may take before it has sent its preface.
inline constexpr int kServerHandshakeTimeoutMs = 10000;

// ApplyServerLimits: sets the limits above on `builder`; `quota_name` names
// the server's quota in the framework's diagnostics.
void ApplyServerLimits(grpc::ServerBuilder& builder, const char* quota_name);

}  // namespace tarvik::pbrpc
