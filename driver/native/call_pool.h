// CallPool: the threads that run a contract program's calls.
//
//   CallPool pool(16);
//   pool.Post([&] { RunOneCall(); });   // runs now, or once a thread is free
//
// A call's system calls block the thread that runs it (the contract API is
// synchronous), so calls cannot run on the framework's own threads. The
// pool starts a thread when work arrives and none is idle, up to
// `max_threads`; past that, work waits in arrival order and is never
// refused. A thread that finds no work for `linger` ends, so an idle
// program keeps none, and a node that calls one at a time reuses the same
// thread instead of starting one per call.
//
// Thread-safe. The destructor waits for the work already posted and for
// every thread to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "sync/mutex.h"

namespace tarvik::driver::native {

class CallPool {
 public:
  static constexpr std::chrono::milliseconds kDefaultLinger{5000};

  explicit CallPool(int max_threads, std::chrono::milliseconds linger = kDefaultLinger);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Post: runs `work` on a pool thread, in arrival order with the rest.
  void Post(std::function<void()> work);

  // threads: how many threads the pool has now (running or idle).
  int threads() const;
  // waiting: how much posted work no thread has taken yet.
  size_t waiting() const;

 private:
  void Work() TARVIK_EXCLUDES(mu_);

  const int max_threads_;
  const std::chrono::milliseconds linger_;
  mutable sync::Mutex mu_;
  sync::CondVar work_ready_;  // work posted, or stopping
  sync::CondVar all_ended_;   // the last thread ended
  std::deque<std::function<void()>> queue_ TARVIK_GUARDED_BY(mu_);
  int threads_ TARVIK_GUARDED_BY(mu_) = 0;
  int idle_ TARVIK_GUARDED_BY(mu_) = 0;  // threads waiting for work
  bool stopping_ TARVIK_GUARDED_BY(mu_) = false;
};

}  // namespace tarvik::driver::native
