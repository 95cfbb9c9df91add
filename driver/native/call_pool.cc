#include "driver/native/call_pool.h"

#include <pthread.h>

#include <thread>
#include <utility>

namespace tarvik::driver::native {

CallPool::CallPool(int max_threads, std::chrono::milliseconds linger)
    : max_threads_(max_threads < 1 ? 1 : max_threads), linger_(linger) {}

CallPool::~CallPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_ready_.notify_all();
  all_ended_.wait(lock, [this] { return threads_ == 0; });
}

void CallPool::Post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  // An idle thread takes it; otherwise a new one, while there is room.
  // Counting the work already waiting keeps one wake-up from being
  // promised to two posts.
  if (static_cast<size_t>(idle_) >= queue_.size()) {
    work_ready_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    std::thread(&CallPool::Work, this).detach();
  }
}

int CallPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

size_t CallPool::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void CallPool::Work() {
  // Named, so that a look at the process tells call threads from the
  // framework's.
  pthread_setname_np(pthread_self(), "call");
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woken =
          work_ready_.wait_for(lock, linger_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;  // no work for a whole linger: this thread ends
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // whatever the work holds goes before the lock is taken again
    lock.lock();
  }
  // The last thing this thread does with the pool: after the count drops,
  // the destructor may run.
  if (--threads_ == 0) all_ended_.notify_all();
}

}  // namespace tarvik::driver::native
