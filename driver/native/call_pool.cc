#include "driver/native/call_pool.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace tarvik::driver::native {

CallPool::CallPool(int max_threads, std::chrono::milliseconds linger)
    : max_threads_(max_threads < 1 ? 1 : max_threads), linger_(linger) {}

CallPool::~CallPool() {
  sync::MutexLock lock(&mu_);
  stopping_ = true;
  work_ready_.SignalAll();
  while (threads_ != 0) all_ended_.Wait(&mu_);
}

void CallPool::Post(std::function<void()> work) {
  sync::MutexLock lock(&mu_);
  queue_.push_back(std::move(work));
  // An idle thread takes it; otherwise a new one, while there is room.
  // Counting the work already waiting keeps one wake-up from being
  // promised to two posts.
  if (static_cast<size_t>(idle_) >= queue_.size()) {
    work_ready_.Signal();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread(&CallPool::Work, this).detach();
  }
}

int CallPool::threads() const {
  sync::MutexLock lock(&mu_);
  return threads_;
}

size_t CallPool::waiting() const {
  sync::MutexLock lock(&mu_);
  return queue_.size();
}

void CallPool::Work() {
  // Named, so that a look at the process tells call threads from the
  // framework's.
  pthread_setname_np(pthread_self(), "call");
  sync::MutexLock lock(&mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto deadline = sync::CondVar::Clock::now() + linger_;
      while (queue_.empty() && !stopping_ && work_ready_.WaitUntil(&mu_, deadline)) {
      }
      --idle_;
      // No work for a whole linger: this thread ends.
      if (queue_.empty() && !stopping_) break;
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.Unlock();
    work();
    work = nullptr;  // whatever the work holds goes before the lock is taken again
    lock.Lock();
  }
  // The last thing this thread does with the pool: after the count drops,
  // the destructor may run.
  if (--threads_ == 0) all_ended_.SignalAll();
}

}  // namespace tarvik::driver::native
