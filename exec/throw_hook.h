// The throw hook: the stack where each exception of a thread was thrown.
//
// Every C++ exception thrown in the process passes through the runtime's
// __cxa_throw, which records the thrown object's address and type with the
// return addresses of the throwing thread, in a small thread-local ring of
// the latest throws, before handing on to the C++ library (or to a
// sanitizer's interceptor in front of it). A handler can therefore see the
// stack as it was where the exception it handles was thrown, not where it
// was caught (by then the frames in between are unwound).
//
// The trace is looked up by the exception object, not taken from the last
// throw: an operation may throw and catch an exception of its own and then
// let another one escape, or throw while an earlier exception is still in
// flight; the last throw is then not always the exception being handled.
//
//   ResetThrowTrace();
//   try { Run(); } catch (...) { Use(CurrentExceptionThrowTrace()); }
//
// `throw;` and std::rethrow_exception do not pass through __cxa_throw, so a
// rethrown exception keeps the trace of its first throw. An exception that
// was thrown on another thread, or pushed out of the ring by later throws,
// has no trace here.
//
// The hook is linked into a program with this file's functions: whoever
// reads the trace brings the hook in.
#pragma once

#include <vector>

namespace tarvik::exec {

// kThrowRecords: how many of a thread's latest throws are kept.
inline constexpr int kThrowRecords = 4;

// ResetThrowTrace: forgets the throws recorded on this thread.
void ResetThrowTrace();

// LastThrowTrace: the return addresses recorded by this thread's latest
// throw since the last reset, innermost first (the hook itself left out);
// empty if none.
std::vector<void*> LastThrowTrace();

// CurrentExceptionThrowTrace: the return addresses recorded when the
// exception being handled on this thread was thrown, innermost first; empty
// when no exception is being handled or none of this thread's kept throws
// since the last reset is that exception. Call it inside a handler.
std::vector<void*> CurrentExceptionThrowTrace();

}  // namespace tarvik::exec
