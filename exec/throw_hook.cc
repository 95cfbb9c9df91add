#include "exec/throw_hook.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <typeinfo>

namespace tarvik::exec {

void RecordThrow();

namespace {

constexpr int kMaxFrames = 128;

// Trivial type: thread_local storage of it needs no constructor run, so the
// throw hook can use it on any thread at any time.
struct ThrowSlot {
  void* frames[kMaxFrames];
  int count;
};
thread_local ThrowSlot throw_slot;

}  // namespace

// Called by the throw hook only; kept out of line so that the frames it
// leaves out are always itself and the hook.
__attribute__((noinline)) void RecordThrow() {
  // Leave out this function and __cxa_throw.
  void* frames[kMaxFrames + 2];
  int n = backtrace(frames, kMaxFrames + 2);
  int skip = std::min(n, 2);
  throw_slot.count = n - skip;
  std::copy(frames + skip, frames + n, throw_slot.frames);
}

void ResetThrowTrace() { throw_slot.count = 0; }

std::vector<void*> ThrowTrace() {
  return std::vector<void*>(throw_slot.frames, throw_slot.frames + throw_slot.count);
}

}  // namespace tarvik::exec

// The process-wide throw hook. Records the throwing thread's stack, then
// passes the exception on to the next definition (the C++ library's, or a
// sanitizer's interceptor in front of it).
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  tarvik::exec::RecordThrow();
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static ThrowFn next = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
