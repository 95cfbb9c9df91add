/*
 * Swaps the process-wide log hooks of gRPC and protobuf: gRPC gets a function that does nothing,
 * protobuf a null handler, which discards messages.
 */
#include "pbrpc/framework_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <cstdlib>

namespace tarvik::pbrpc {
namespace {

void DropFrameworkLog(gpr_log_func_args* /*args*/) {}

}  // namespace

void QuietFrameworkLogs() {
  const char* keep = getenv("TARVIK_FRAMEWORK_LOG");
  if (keep != nullptr && keep[0] != '\0') return;
  gpr_set_log_function(DropFrameworkLog);
  google::protobuf::SetLogHandler(nullptr);
}

}  // namespace tarvik::pbrpc
