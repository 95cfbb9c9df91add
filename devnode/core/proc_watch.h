// What Linux's /proc shows of a process and its threads, for tests that
// wait for another thread or program to reach a point instead of waiting a
// time that is meant to be long enough, and for devnode to tell a program
// that something outside stopped.
//
//   pid_t tid = 0;  // set by the watched thread: tid = ThisThreadId();
//   ...
//   bool parked = PollUntil([&] { return tid != 0 && ParkedInFutex(getpid(), tid); }, 20s);
//
// Each reading is one look: a thread may change state right after it. The
// readers answer false (or -1, or nothing) when the process or thread is
// gone. Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace tarvik::devnode {

// ThisThreadId: the kernel's id of the calling thread (what /proc names it by).
pid_t ThisThreadId();

// ParkedInFutex: whether thread `tid` of process `pid` sleeps in a futex
// wait (a mutex, a condition variable, an atomic's wait): it has reached a
// wait and stays there until something wakes it. A thread woken but not yet
// run is not parked.
bool ParkedInFutex(pid_t pid, pid_t tid);

// Asleep: whether thread `tid` of `pid` sleeps (in a wait, a blocking read).
bool Asleep(pid_t pid, pid_t tid);

// Stopped: whether process `pid` is stopped (a signal, a debugger holding
// it): it runs again only when something outside lets it.
bool Stopped(pid_t pid);

// WaitsForMutex: whether some thread of `pid` sleeps waiting for a mutex
// that another thread holds. glibc marks such a mutex's word 2 ("locked,
// with waiters") and sleeps on it with FUTEX_WAIT and the value 2, which is
// what /proc shows of the waiting thread.
bool WaitsForMutex(pid_t pid);

// AllThreadsAsleep: whether every thread of `pid` sleeps (none runs or is
// about to): the process has done all it does until something wakes it.
bool AllThreadsAsleep(pid_t pid);

// VoluntarySwitches: how many times thread `tid` of `pid` has gone to sleep
// of its own accord (a wait, a blocking read); -1 when it cannot be read.
long VoluntarySwitches(pid_t pid, pid_t tid);

// StatusNumber: a number of /proc/PID/status, such as "VmHWM" or "VmRSS"
// (in KiB) or "Threads"; -1 when it cannot be read.
long StatusNumber(pid_t pid, const char* field);

// SignalPending: whether `sig`, sent to process `pid`, waits undelivered.
bool SignalPending(pid_t pid, int sig);

// PollUntil: asks `done` every millisecond until it answers true (then
// true) or `timeout` has passed (then false).
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace tarvik::devnode
