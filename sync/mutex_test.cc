#include "sync/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace tarvik::sync {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 20s;  // only reached when something is wrong

class Counter {
 public:
  void Add() {
    MutexLock lock(&mu_);
    ++count_;
  }
  int count() {
    MutexLock lock(&mu_);
    return count_;
  }

 private:
  Mutex mu_;
  int count_ TARVIK_GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, IncrementsFromManyThreadsAreNeverLost) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  Counter counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) counter.Add();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.count(), kThreads * kEach);
}

// Handoff: a value passed between two threads under one lock, the way a
// guarded flag and a CondVar are used across the tree.
class Handoff {
 public:
  void Put(int value) {
    MutexLock lock(&mu_);
    value_ = value;
    full_ = true;
    changed_.SignalAll();
  }
  // Take: waits for a value; nothing after `deadline`.
  std::optional<int> Take(CondVar::Clock::time_point deadline) {
    MutexLock lock(&mu_);
    while (!full_ && changed_.WaitUntil(&mu_, deadline)) {
    }
    if (!full_) return std::nullopt;
    full_ = false;
    return value_;
  }
  // TakeUnlockingMeanwhile: as Take, but lets go of the lock, calls `meanwhile`
  // (which may take the lock itself) and takes the lock again first.
  int TakeUnlockingMeanwhile(const std::function<void()>& meanwhile) {
    MutexLock lock(&mu_);
    lock.Unlock();
    meanwhile();
    lock.Lock();
    while (!full_) changed_.Wait(&mu_);
    full_ = false;
    return value_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  bool full_ TARVIK_GUARDED_BY(mu_) = false;
  int value_ TARVIK_GUARDED_BY(mu_) = 0;
};

TEST(CondVarTest, WaitUntilReturnsOnceTheConditionIsSignalled) {
  Handoff handoff;
  std::thread putter([&] { handoff.Put(42); });
  EXPECT_EQ(handoff.Take(CondVar::Clock::now() + kWait), 42);
  putter.join();
}

TEST(CondVarTest, WaitUntilAPassedDeadlineGivesUpAndHoldsTheLockAgain) {
  Handoff handoff;
  EXPECT_EQ(handoff.Take(CondVar::Clock::now() - 1s), std::nullopt);
  // The lock was let go of when Take returned: another thread takes it.
  std::thread putter([&] { handoff.Put(7); });
  putter.join();
  EXPECT_EQ(handoff.Take(CondVar::Clock::now() + kWait), 7);
}

TEST(MutexLockTest, UnlockLetsAnotherThreadInAndLockTakesItBack) {
  Handoff handoff;
  std::thread putter;
  // The putter needs the lock that the taker holds: it gets in only while
  // the taker has let go of it.
  int got = handoff.TakeUnlockingMeanwhile([&] {
    putter = std::thread([&] { handoff.Put(9); });
    putter.join();
  });
  EXPECT_EQ(got, 9);
}

}  // namespace
}  // namespace tarvik::sync
