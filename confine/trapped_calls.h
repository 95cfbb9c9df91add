// The system calls that only an attack makes. A confined program that makes
// one is stopped (seccomp answers SECCOMP_RET_TRAP), where any other call
// outside the allowlist fails with EPERM and lets the program report a clear
// error. Both the filter (confine/seccomp_filter.cc) and the SIGSYS report
// (confine/trap_report.cc) read this one table, so a trapped call always
// has a name to print.
#pragma once

#include <cstddef>

namespace tarvik::confine {

struct TrappedCall {
  long number;
  const char* name;
};

// TrappedCalls: the table and its length. Static data: safe to read from a
// signal handler.
const TrappedCall* TrappedCalls(size_t* count);

// TrappedCallName: the name of `number` if it is in the table, else nullptr.
// Async-signal-safe.
const char* TrappedCallName(long number);

}  // namespace tarvik::confine
