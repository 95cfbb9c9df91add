// BuildSeccompFilter: the confinement's seccomp-bpf program, made with
// libseccomp in the parent and loaded by the child with one seccomp(2) call
// (libseccomp's own load allocates, which a child forked from a threaded
// node must not do).
//
// Default answer EPERM: a call outside the allowlist fails and the contract
// reports a clear error. The calls of confine/trapped_calls.h stop the
// program (SECCOMP_RET_TRAP). clone3 answers ENOSYS so that glibc falls back
// to clone, whose flags the filter can read. Another architecture's calls
// (int 0x80) kill the process.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "tarvik/err.h"

namespace tarvik::confine {

// kSelfPid: the value the filter compares kill's and tgkill's target with
// until the child patches in its own process id (PatchSelfPid). No process
// id reaches it: the kernel's pid_max is at most 2^22.
inline constexpr uint32_t kSelfPid = 0x7EC0FF1D;

// BuildSeccompFilter: the program's instructions. `exec_fd` is the only
// directory descriptor execveat may run from: the launcher's one exec goes
// through it, and it is closed on exec and above the descriptor cap, so the
// confined program can never make another.
code::Result<std::vector<sock_filter>> BuildSeccompFilter(int exec_fd);

// PatchSelfPid: replaces kSelfPid in the program's comparisons by `pid`.
// Async-signal-safe.
void PatchSelfPid(sock_filter* program, size_t count, pid_t pid);

// AllowedCallCount: how many system calls the filter lets through (some
// under conditions on their arguments), for the summary.
size_t AllowedCallCount();

}  // namespace tarvik::confine
