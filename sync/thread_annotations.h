// Thread-safety annotations: what clang's -Wthread-safety reads to check, at
// compile time, that every access to shared data holds the lock that guards
// it, and that every function that needs a lock is called with it held.
//
//   class Counter {
//    public:
//     void Add() TARVIK_EXCLUDES(mu_) {
//       sync::MutexLock lock(&mu_);
//       AddLocked();
//     }
//
//    private:
//     void AddLocked() TARVIK_REQUIRES(mu_) { ++count_; }
//     sync::Mutex mu_;
//     int count_ TARVIK_GUARDED_BY(mu_) = 0;
//   };
//
// Under clang each macro is the attribute of that name; elsewhere it is
// nothing, so g++ builds the same code unchecked. CI checks the whole tree
// with clang (scripts/check-thread-safety.sh).
//
// Internal to the project: no public header includes this one.
#pragma once

#if defined(__clang__)
#define TARVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVIK_THREAD_ANNOTATION(x)
#endif

// TARVIK_CAPABILITY: the class is a lock; `name` is what messages call it.
#define TARVIK_CAPABILITY(name) TARVIK_THREAD_ANNOTATION(capability(name))

// TARVIK_SCOPED_CAPABILITY: the class holds a lock from its construction to
// its destruction (RAII), as sync::MutexLock does.
#define TARVIK_SCOPED_CAPABILITY TARVIK_THREAD_ANNOTATION(scoped_lockable)

// TARVIK_GUARDED_BY: the member (or global) is read and written only with
// `lock` held.
#define TARVIK_GUARDED_BY(lock) TARVIK_THREAD_ANNOTATION(guarded_by(lock))

// TARVIK_PT_GUARDED_BY: what the pointer (or smart pointer) points to is
// reached only with `lock` held; the pointer itself is not guarded.
#define TARVIK_PT_GUARDED_BY(lock) TARVIK_THREAD_ANNOTATION(pt_guarded_by(lock))

// TARVIK_REQUIRES: the caller must hold every lock named, and still holds
// them when the function returns.
#define TARVIK_REQUIRES(...) TARVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TARVIK_EXCLUSIVE_LOCKS_REQUIRED(...) TARVIK_REQUIRES(__VA_ARGS__)

// TARVIK_EXCLUDES: the caller must not hold the locks named: the function
// takes them itself.
#define TARVIK_EXCLUDES(...) TARVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TARVIK_LOCKS_EXCLUDED(...) TARVIK_EXCLUDES(__VA_ARGS__)

// TARVIK_ACQUIRE / TARVIK_RELEASE: the function takes / lets go of the locks
// named (with no argument, the object it is called on).
#define TARVIK_ACQUIRE(...) TARVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARVIK_RELEASE(...) TARVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

// TARVIK_RETURN_CAPABILITY: the function answers a reference to `lock`.
#define TARVIK_RETURN_CAPABILITY(lock) TARVIK_THREAD_ANNOTATION(lock_returned(lock))

// TARVIK_NO_THREAD_SAFETY_ANALYSIS: the function is not checked. Only for
// code whose locking the analysis cannot follow, with a comment that says
// why it is right.
#define TARVIK_NO_THREAD_SAFETY_ANALYSIS TARVIK_THREAD_ANNOTATION(no_thread_safety_analysis)
