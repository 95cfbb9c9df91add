/*
 * Sets the limits on a builder, so it must run before BuildAndStart: memory through a
 * ResourceQuota, the rest as integer channel arguments. The builder keeps its own reference to the
 * quota.
 */
#include "pbrpc/server_limits.h"

#include <grpcpp/resource_quota.h>

namespace tarvik::pbrpc {

void ApplyServerLimits(grpc::ServerBuilder& builder, const char* quota_name) {
  grpc::ResourceQuota quota(quota_name);
  quota.Resize(kServerMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kServerMaxConcurrentStreams);
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kServerMaxMetadataBytes);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kServerHandshakeTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
}

}  // namespace tarvik::pbrpc
