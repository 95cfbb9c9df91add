// Stack dumps for the runner's failure guard and for start-up failures.
//
// The dump of a failure opens with the exception being handled, its type
// (demangled) and, for a std::exception, its what() text, then the failing
// thread's stack as the throw hook (exec/throw_hook.h) recorded it where
// that exception was thrown, so it shows where the exception was thrown,
// not where it was caught. When the hook has no trace of that exception
// (it was thrown on another thread, say), the dump says so and shows the
// stack where it was caught instead: never the trace of another exception.
//
//   ResetThrowTrace();
//   try { Run(); } catch (...) { Report(DumpAfterThrow(kStackDumpLimit)); }
//
//   std::runtime_error: boom on purpose
//   thread "call" (failing; stack where the exception was thrown):
//     #0 my-contract+0x5b2d3 Tally::Fail(...)+0x56 tally.cc:25
//     #1 my-contract+0x61a10 Tally::Vote(tarvik::code::Context&)+0x4b tally.cc:41
//     #2-#9 8 frames of the runtime, the C++ library and gRPC (TARVIK_FULL_STACK=1 shows them)
//
// The frames from the throw out to the contract's own outermost frame are
// shown; the frames beyond it, the runtime's dispatch through std::function
// and gRPC's threads, say nothing about the contract and are folded into
// one line, unless TARVIK_FULL_STACK=1 is in the program's environment (or
// no frame is the contract's own: then all are shown). No final newline.
//
// The dump is a failed call's message, which every node of a chain records
// and must answer alike for the same call, so by default it holds nothing
// that differs from one process to the next: the failing thread by name,
// no thread id, no list of the other threads (how many a program has
// depends on what it served before). TARVIK_FULL_STACK=1, for debugging,
// adds a last line with the other threads by id and name:
//
//   other threads (frames not walked): 4700 "my-contract", 4702 "event_engine", ...
//
// Only the failing thread's frames are walked. The other threads of the
// process are listed, on request, by id and name (exec/thread_list.h), without frames:
// walking another thread's stack needs that thread stopped and unwound from
// inside a signal handler, where the unwinder is not async-signal-safe (it
// may allocate or take the loader lock while a gRPC thread holds the
// allocator's), and a process cannot ptrace itself. A listed thread is the
// honest part of "all stacks" that can be had safely.
//
// A frame shows its module's file base name and its offset into the module,
// never an absolute address or path: those would tell whoever reads a
// call's result how the process is laid out in memory and on disk. The
// function is named, demangled, from the first source that knows it: the
// dynamic symbol table through dladdr (programs link with -rdynamic, so
// their exported functions are there), else the module file's full symbol
// table (exec/elf_symbols.h), which also names internal functions; a frame
// that neither names (a stripped module) shows "??". The source file (base
// name) and line follow where the module has debug information
// (exec/source_line.h).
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

// FormatFrames: one line per return address,
// "  #<n> <module>+0x<module offset> <function>+0x<offset> <file>:<line>",
// with " (inlined into <file>:<line>)" after it when the line is in code
// inlined into the function (the second line is the function's own), "??"
// for a function that no symbol table names, no file and line where the
// module has no line table, and "  #<n> ??" for an address in no module.
std::string FormatFrames(const std::vector<void*>& frames);

// DescribeCurrentException: "<type>: <what()>" for the std::exception being
// handled on this thread, "<type>" for an exception of another type,
// "unknown exception" when none (or a foreign one) is being handled. A long
// what() text is cut.
std::string DescribeCurrentException();

// DumpAfterThrow: the dump of the failure being handled on this thread (see
// above): the exception, this thread's stack where it was thrown (or where
// it was caught, said so, when the hook has no trace of it), then, with
// TARVIK_FULL_STACK=1, the list of the process's other threads. Valid UTF-8 (bad bytes repaired),
// at most `limit` bytes (cut at a character boundary).
std::string DumpAfterThrow(size_t limit);

// CurrentThreadDump: this thread's stack here, with a header line.
std::string CurrentThreadDump();

}  // namespace tarvik::exec
