// Whether a debugger has attached to a program: what devnode --debug waits
// for before it runs a script, so that the script's calls reach the program
// only once the debugger holds it (its breakpoints set before it continues).
#pragma once

#include <sys/types.h>

#include <functional>

namespace tarvik::devnode {

// TracerOf: the process id of the process tracing `pid` (a debugger
// attached to it), 0 for none or when `pid` is gone.
pid_t TracerOf(pid_t pid);

// WaitForTracer: waits until a process traces `pid`; false when `stopped`
// answered true first, or `pid` ended.
bool WaitForTracer(pid_t pid, const std::function<bool()>& stopped);

}  // namespace tarvik::devnode
