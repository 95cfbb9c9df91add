// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// the annotations clang's thread-safety analysis reads
// (sync/thread_annotations.h). libstdc++'s own types carry none, so a member
// marked TARVIK_GUARDED_BY(mu_) can only be checked when mu_ is a Mutex.
//
//   sync::Mutex mu_;
//   sync::CondVar changed_;
//   bool done_ TARVIK_GUARDED_BY(mu_) = false;
//
//   void Finish() {
//     sync::MutexLock lock(&mu_);
//     done_ = true;
//     changed_.SignalAll();
//   }
//   void AwaitDone() {
//     sync::MutexLock lock(&mu_);
//     while (!done_) changed_.Wait(&mu_);
//   }
//
// A wait's condition is written as a loop in the caller, where the analysis
// sees that the lock is held while the guarded data is read; a predicate
// handed to the wait would be checked apart from the lock that holds for it.
//
// Internal to the project: no public header includes this one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sync/thread_annotations.h"

namespace tarvik::sync {

// Mutex: an exclusive lock, not recursive. Take it with MutexLock.
class TARVIK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() TARVIK_ACQUIRE() { mu_.lock(); }
  void Unlock() TARVIK_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// MutexLock: holds `mu` from its construction to the end of its scope. Unlock
// lets go of it for a while (to call out, to do slow work) and Lock takes it
// again; the destructor lets go only of a lock it holds.
class TARVIK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) TARVIK_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() TARVIK_RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() TARVIK_RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() TARVIK_ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

// CondVar: a condition variable for a Mutex. Every wait lets go of `mu` while
// it sleeps and holds it again when it returns; it may return without a
// Signal (a spurious wake-up), so the caller looks at its condition again.
class CondVar {
 public:
  using Clock = std::chrono::steady_clock;

  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) TARVIK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // still held: it is the caller's
  }

  // WaitUntil: as Wait, giving up at `deadline`; false when it returns
  // because the deadline has passed.
  bool WaitUntil(Mutex* mu, Clock::time_point deadline) TARVIK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }

  // Signal wakes one waiter, SignalAll every one.
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tarvik::sync
