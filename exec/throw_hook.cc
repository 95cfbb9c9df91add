#include "exec/throw_hook.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace tarvik::exec {

void RecordThrow(const void* object, const std::type_info* type);

namespace {

constexpr int kMaxThrowFrames = 128;

// Trivial types: thread_local storage of them needs no constructor run, so
// the throw hook can use it on any thread at any time.
struct ThrowRecord {
  const void* object;
  const std::type_info* type;
  int count;
  void* frames[kMaxThrowFrames];
};
struct ThrowRing {
  ThrowRecord records[kThrowRecords];
  unsigned next;  // throws recorded since the reset; the slot of the next one
};
thread_local ThrowRing throw_ring;

std::vector<void*> FramesOf(const ThrowRecord& r) {
  return std::vector<void*>(r.frames, r.frames + r.count);
}

// CurrentExceptionObject: the address of the exception object being handled
// on this thread, the one __cxa_throw was given; nullptr if none. Both C++
// libraries of the Itanium ABI hold exactly that pointer in an
// exception_ptr, which is part of their ABI.
const void* CurrentExceptionObject() {
  std::exception_ptr current = std::current_exception();
  static_assert(sizeof current == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(static_cast<void*>(&object), static_cast<const void*>(&current), sizeof object);
  return object;
}

}  // namespace

// Called by the throw hook only; kept out of line so that the frames it
// leaves out are always itself and the hook.
__attribute__((noinline)) void RecordThrow(const void* object, const std::type_info* type) {
  ThrowRecord& r = throw_ring.records[throw_ring.next % kThrowRecords];
  ++throw_ring.next;
  // Leave out this function and __cxa_throw.
  void* frames[kMaxThrowFrames + 2];
  int n = backtrace(frames, kMaxThrowFrames + 2);
  int skip = std::min(n, 2);
  // A sanitizer's interceptors can add frames of their own in front; the
  // thrower is whatever follows the last frame inside __cxa_throw.
  for (int i = 0; i < std::min(n, 5); ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr &&
        std::strcmp(info.dli_sname, "__cxa_throw") == 0) {
      skip = i + 1;
    }
  }
  r.object = object;
  r.type = type;
  r.count = n - skip;
  std::copy(frames + skip, frames + n, r.frames);
}

void ResetThrowTrace() { throw_ring.next = 0; }

std::vector<void*> LastThrowTrace() {
  if (throw_ring.next == 0) return {};
  return FramesOf(throw_ring.records[(throw_ring.next - 1) % kThrowRecords]);
}

std::vector<void*> CurrentExceptionThrowTrace() {
  const void* object = CurrentExceptionObject();
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (object == nullptr || type == nullptr) return {};
  // Newest first: an address freed by an earlier exception may be reused by
  // a later one. The type must match too, so that an exception made without
  // a throw (std::make_exception_ptr) in the memory of an earlier one of
  // another type is not given that one's trace.
  unsigned kept = std::min<unsigned>(throw_ring.next, kThrowRecords);
  for (unsigned i = 1; i <= kept; ++i) {
    const ThrowRecord& r = throw_ring.records[(throw_ring.next - i) % kThrowRecords];
    if (r.object == object && r.type != nullptr && *r.type == *type) return FramesOf(r);
  }
  return {};
}

}  // namespace tarvik::exec

// The process-wide throw hook. Records the throwing thread's stack, then
// passes the exception on to the next definition (the C++ library's, or a
// sanitizer's interceptor in front of it).
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  tarvik::exec::RecordThrow(object, type);
  using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));
  static ThrowFn next = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  next(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
