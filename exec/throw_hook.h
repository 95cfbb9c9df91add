// The throw hook: the stack of the last throw on each thread.
//
// Every C++ exception thrown in the process passes through the runtime's
// __cxa_throw, which records the return addresses of the throwing thread in
// a thread-local slot before handing on to the C++ library (or to a
// sanitizer's interceptor in front of it). A handler can therefore see the
// stack as it was where the exception was thrown, not where it was caught
// (by then the frames in between are unwound).
//
//   ResetThrowTrace();
//   try { Run(); } catch (...) { Use(ThrowTrace()); }
//
// The hook is linked into a program with this file's functions: whoever
// reads the trace brings the hook in.
#pragma once

#include <vector>

namespace tarvik::exec {

// ResetThrowTrace: forgets the trace of this thread's last throw.
void ResetThrowTrace();

// ThrowTrace: the return addresses recorded by this thread's last throw
// since the last reset, innermost first (the hook itself left out); empty
// if none.
std::vector<void*> ThrowTrace();

}  // namespace tarvik::exec
