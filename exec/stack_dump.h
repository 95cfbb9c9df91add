// Stack dumps for the runner's failure guard and for start-up failures.
//
// Every C++ exception thrown in the process passes through the runtime's
// __cxa_throw, which records the return addresses of the throwing thread in
// a thread-local slot before handing on to the C++ library. When the runner
// catches a failure it can therefore dump the stack as it was where the
// exception was thrown, not where it was caught (by then the frames in
// between are unwound).
//
//   ResetThrowTrace();
//   try { Run(); } catch (...) { Report(DumpAfterThrow(kStackDumpLimit)); }
//
// Only the failing thread's frames are walked. The other threads of the
// process are listed by id and name (from /proc/self/task), without frames:
// walking another thread's stack needs that thread stopped and unwound from
// inside a signal handler, where the unwinder is not async-signal-safe (it
// may allocate or take the loader lock while a gRPC thread holds the
// allocator's), and a process cannot ptrace itself. A listed thread is the
// honest part of "all stacks" that can be had safely.
//
// Symbols come from the dynamic symbol table (programs link with -rdynamic)
// and are demangled; frames of internal functions show their module and
// offset only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tarvik::exec {

// Largest dump the runner reports, in bytes.
inline constexpr size_t kStackDumpLimit = 65536;

// CaptureStack: return addresses of the calling thread, innermost first,
// leaving out `skip` frames above the caller.
std::vector<void*> CaptureStack(int skip = 0);

// FormatFrames: one line per frame, "  #<n> 0x<addr> <symbol>+0x<off> (<module>)".
std::string FormatFrames(const std::vector<void*>& frames);

// ResetThrowTrace: forgets the trace of this thread's last throw.
void ResetThrowTrace();

// ThrowTrace: the frames recorded by this thread's last throw since the
// last reset; empty if none.
std::vector<void*> ThrowTrace();

// DumpAfterThrow: the dump of the failure being handled on this thread: this
// thread's stack at the last throw (or at the call, when no throw was
// recorded), then the list of the process's other threads. Valid UTF-8, at
// most `limit` bytes (cut at a character boundary).
std::string DumpAfterThrow(size_t limit);

// CurrentThreadDump: this thread's stack here, with a header line.
std::string CurrentThreadDump();

// ToValidUtf8: `text` with every byte that is not part of valid UTF-8
// replaced by U+FFFD.
std::string ToValidUtf8(const std::string& text);

// CutUtf8: `text` cut to at most `limit` bytes without splitting a character.
std::string CutUtf8(std::string text, size_t limit);

}  // namespace tarvik::exec
