#include "driver/native/call_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "devnode/core/proc_watch.h"
#include "sync/mutex.h"

namespace tarvik::driver::native {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;  // only reached when something is wrong

// Gate: work that blocks until opened, as a call blocks in a system call.
class Gate {
 public:
  void Pass() {
    sync::MutexLock lock(&mu_);
    ++waiting_;
    cv_.SignalAll();
    while (!open_) cv_.Wait(&mu_);
  }
  void Open() {
    sync::MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  bool WaitForWaiting(int n) {
    sync::MutexLock lock(&mu_);
    const auto deadline = sync::CondVar::Clock::now() + kWait;
    while (waiting_ < n && cv_.WaitUntil(&mu_, deadline)) {
    }
    return waiting_ >= n;
  }
  int waiting() {
    sync::MutexLock lock(&mu_);
    return waiting_;
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  int waiting_ TARVIK_GUARDED_BY(mu_) = 0;
  bool open_ TARVIK_GUARDED_BY(mu_) = false;
};

TEST(CallPoolTest, WorkPastTheThreadCapWaitsItsTurnAndAllOfItRuns) {
  Gate gate;
  std::atomic<int> done{0};
  {
    CallPool pool(4);
    for (int i = 0; i < 64; ++i) {
      pool.Post([&] {
        gate.Pass();
        ++done;
      });
    }
    ASSERT_TRUE(gate.WaitForWaiting(4));
    // Four run; the rest wait, none refused and no fifth thread.
    EXPECT_EQ(pool.threads(), 4);
    EXPECT_EQ(pool.waiting(), 60u);
    EXPECT_EQ(gate.waiting(), 4);
    gate.Open();
    ASSERT_TRUE(devnode::PollUntil([&] { return done == 64; }, kWait));
  }
}

TEST(CallPoolTest, WaitingWorkRunsInArrivalOrder) {
  std::vector<int> order;
  {
    CallPool pool(1);
    for (int i = 0; i < 32; ++i) pool.Post([&order, i] { order.push_back(i); });
  }
  std::vector<int> expected(32);
  for (int i = 0; i < 32; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(CallPoolTest, OneAtATimeReusesOneThreadAndIdleThreadsEnd) {
  CallPool pool(8, 200ms);
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    pool.Post([&] { ran = true; });
    ASSERT_TRUE(devnode::PollUntil([&] { return ran.load(); }, kWait));
    // A thread counts as gone only once it has said so; here it lingers.
    ASSERT_TRUE(devnode::PollUntil([&] { return pool.waiting() == 0; }, kWait));
  }
  EXPECT_EQ(pool.threads(), 1);
  ASSERT_TRUE(devnode::PollUntil([&] { return pool.threads() == 0; }, kWait));
  // And it starts again on the next post.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  EXPECT_TRUE(devnode::PollUntil([&] { return ran.load(); }, kWait));
}

TEST(CallPoolTest, DestructorWaitsForPostedWork) {
  std::atomic<int> done{0};
  {
    CallPool pool(2);
    for (int i = 0; i < 10; ++i) {
      pool.Post([&] {
        std::this_thread::sleep_for(1ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 10);
}

}  // namespace
}  // namespace tarvik::driver::native
