// The readings of /proc that tests wait on, against threads and sockets of
// this process in known states. A reading that no longer matches what the
// kernel or the C library does would make those tests wait in vain or pass
// without waiting; here it fails by name.
#include "devnode/core/proc_watch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "devnode/core/local_program.h"

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // generous: only reached when something is wrong

TEST(ProcWatchTest, ThreadWaitingForAHeldMutex) {
  std::mutex mu;
  std::unique_lock held(mu);
  std::atomic<pid_t> tid{0};
  std::thread waiter([&] {
    tid = ThisThreadId();
    std::lock_guard lock(mu);
  });
  EXPECT_TRUE(PollUntil([&] { return tid != 0 && ParkedInFutex(getpid(), tid); }, kWait));
  EXPECT_TRUE(WaitsForMutex(getpid()));
  held.unlock();
  waiter.join();
}

TEST(ProcWatchTest, ThreadWaitingOnAConditionAndAThreadThatRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<pid_t> sleeper_tid{0};
  std::thread sleeper([&] {
    sleeper_tid = ThisThreadId();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
  });
  std::atomic<bool> stop{false};
  std::atomic<pid_t> spinner_tid{0};
  std::thread spinner([&] {
    spinner_tid = ThisThreadId();
    while (!stop) {
    }
  });
  ASSERT_TRUE(PollUntil([&] { return sleeper_tid != 0 && spinner_tid != 0; }, kWait));
  EXPECT_TRUE(PollUntil([&] { return ParkedInFutex(getpid(), sleeper_tid); }, kWait));
  EXPECT_FALSE(WaitsForMutex(getpid()));  // a condition's wait is not a mutex's
  EXPECT_GT(VoluntarySwitches(getpid(), sleeper_tid), 0);
  EXPECT_FALSE(ParkedInFutex(getpid(), spinner_tid));
  EXPECT_FALSE(AllThreadsAsleep(getpid()));

  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  sleeper.join();
  stop = true;
  spinner.join();
  EXPECT_EQ(VoluntarySwitches(getpid(), sleeper_tid), -1);  // gone
}

TEST(ProcWatchTest, PendingSignals) {
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);

  // Sent to a process that blocks it (a child that only waits to be killed).
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) pause();
  }
  EXPECT_FALSE(SignalPending(child, SIGUSR2));
  ASSERT_EQ(kill(child, SIGUSR2), 0);
  EXPECT_TRUE(SignalPending(child, SIGUSR2));
  EXPECT_FALSE(SignalPending(child, SIGUSR1));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);

  // Sent to this thread, which blocks it, until it is taken.
  ASSERT_EQ(raise(SIGUSR2), 0);
  EXPECT_TRUE(SignalPending(getpid(), SIGUSR2));
  timespec now{};
  EXPECT_EQ(sigtimedwait(&usr2, nullptr, &now), SIGUSR2);
  EXPECT_FALSE(SignalPending(getpid(), SIGUSR2));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(LocalProgramTest, ListeningPortsAreTheListenersOnly) {
  auto bound = [](bool listening) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    if (listening) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    return std::make_pair(fd, static_cast<int>(ntohs(addr.sin_port)));
  };
  auto [listener, listening_port] = bound(true);
  auto [idle, idle_port] = bound(false);
  std::vector<int> ports = ListeningPorts(getpid());
  EXPECT_EQ(std::count(ports.begin(), ports.end(), listening_port), 1);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), idle_port), 0);
  close(listener);
  close(idle);
  ports = ListeningPorts(getpid());
  EXPECT_EQ(std::count(ports.begin(), ports.end(), listening_port), 0);
}

}  // namespace
}  // namespace tarvik::devnode
