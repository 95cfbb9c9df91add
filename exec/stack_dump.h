// Stack dumps for the runner's failure guard and for start-up failures.
//
// The failing thread's stack is the one recorded by the throw hook
// (exec/throw_hook.h) at the last throw, so it shows where the exception
// was thrown, not where it was caught; when no throw was recorded, the
// stack at the call is dumped instead.
//
//   ResetThrowTrace();
//   try { Run(); } catch (...) { Report(DumpAfterThrow(kStackDumpLimit)); }
//
// Only the failing thread's frames are walked. The other threads of the
// process are listed by id and name (exec/thread_list.h), without frames:
// walking another thread's stack needs that thread stopped and unwound from
// inside a signal handler, where the unwinder is not async-signal-safe (it
// may allocate or take the loader lock while a gRPC thread holds the
// allocator's), and a process cannot ptrace itself. A listed thread is the
// honest part of "all stacks" that can be had safely.
//
// Each frame is named, demangled, from the first source that knows it: the
// dynamic symbol table through dladdr (programs link with -rdynamic, so
// their exported functions are there), else the module file's full symbol
// table (exec/elf_symbols.h), which also names internal functions. A frame
// that neither names (a stripped module) shows "??" and its offset into the
// module.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "exec/throw_hook.h"

namespace tarvik::exec {

// Largest dump the runner reports, in bytes.
inline constexpr size_t kStackDumpLimit = 65536;

// CaptureStack: return addresses of the calling thread, innermost first,
// leaving out `skip` frames above the caller.
std::vector<void*> CaptureStack(int skip = 0);

// FormatFrames: one line per frame, "  #<n> 0x<addr> <symbol>+0x<off> (<module>)",
// or "  #<n> 0x<addr> ?? +0x<module offset> (<module>)" for a frame no
// symbol table names.
std::string FormatFrames(const std::vector<void*>& frames);

// DumpAfterThrow: the dump of the failure being handled on this thread: this
// thread's stack at the last throw (or at the call, when no throw was
// recorded), then the list of the process's other threads. Valid UTF-8
// (bad bytes repaired), at most `limit` bytes (cut at a character boundary).
std::string DumpAfterThrow(size_t limit);

// CurrentThreadDump: this thread's stack here, with a header line.
std::string CurrentThreadDump();

}  // namespace tarvik::exec
