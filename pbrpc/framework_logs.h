// QuietFrameworkLogs: keeps gRPC's and protobuf's own diagnostics off
// standard error, which carries only the program's own lines (the node may
// read them). Setting TARVIK_FRAMEWORK_LOG to a non-empty value keeps them,
// for debugging. Call once, first thing, before any gRPC object is made.
#pragma once

namespace tarvik::pbrpc {

void QuietFrameworkLogs();

}  // namespace tarvik::pbrpc
