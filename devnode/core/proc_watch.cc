#include "devnode/core/proc_watch.h"

#include <dirent.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace tarvik::devnode {
namespace {

std::string TaskDir(pid_t pid, pid_t tid) {
  return "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
}

// State: the one-letter state of a thread ('R' running or runnable, 'S'
// asleep, ...), or 0 when it cannot be read. The command name before it is
// in parentheses and may hold blanks and parentheses itself.
char State(pid_t pid, pid_t tid) {
  std::ifstream in(TaskDir(pid, tid) + "stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

// SyscallLine: what /proc shows of the system call a thread is in: its
// number, its arguments, its stack and instruction pointers; "running"
// when it is in user space, empty when it cannot be read.
std::string SyscallLine(pid_t pid, pid_t tid) {
  std::ifstream in(TaskDir(pid, tid) + "syscall");
  std::string line;
  std::getline(in, line);
  return line;
}

// Sleeping: the system call that thread `tid` sleeps in, as its number and
// first three arguments; empty when it is not asleep in one. The call is
// read before and after the state, so a thread that left it meanwhile is not
// taken to be in it.
std::vector<uint64_t> Sleeping(pid_t pid, pid_t tid) {
  std::string before = SyscallLine(pid, tid);
  if (before.empty() || before == "running" || State(pid, tid) != 'S') return {};
  if (SyscallLine(pid, tid) != before) return {};
  std::istringstream fields(before);
  std::string first;
  fields >> first;
  char* end = nullptr;
  long number = std::strtol(first.c_str(), &end, 10);
  if (*end != '\0' || number < 0) return {};
  std::vector<uint64_t> out{static_cast<uint64_t>(number)};
  for (std::string arg; out.size() < 4 && fields >> arg;) {
    out.push_back(std::strtoull(arg.c_str(), nullptr, 16));
  }
  return out;
}

std::vector<pid_t> Threads(pid_t pid) {
  std::vector<pid_t> out;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') out.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return out;
}

// StatusField: the text after "`name`:" in a status file, or empty.
std::string StatusField(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 1);
  }
  return "";
}

}  // namespace

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool ParkedInFutex(pid_t pid, pid_t tid) {
  std::vector<uint64_t> call = Sleeping(pid, tid);
  return !call.empty() && call[0] == SYS_futex;
}

bool Asleep(pid_t pid, pid_t tid) {
  char state = State(pid, tid);
  return state == 'S' || state == 'D';
}

bool Stopped(pid_t pid) {
  char state = State(pid, pid);
  return state == 'T' || state == 't';
}

bool WaitsForMutex(pid_t pid) {
  for (pid_t tid : Threads(pid)) {
    std::vector<uint64_t> call = Sleeping(pid, tid);
    if (call.size() < 4 || call[0] != SYS_futex) continue;
    int op = static_cast<int>(call[2]) & FUTEX_CMD_MASK;
    if (op == FUTEX_WAIT && call[3] == 2) return true;
  }
  return false;
}

bool AllThreadsAsleep(pid_t pid) {
  std::vector<pid_t> threads = Threads(pid);
  if (threads.empty()) return false;
  for (pid_t tid : threads) {
    if (!Asleep(pid, tid)) return false;
  }
  return true;
}

long VoluntarySwitches(pid_t pid, pid_t tid) {
  std::string field = StatusField(TaskDir(pid, tid) + "status", "voluntary_ctxt_switches");
  return field.empty() ? -1 : std::strtol(field.c_str(), nullptr, 10);
}

long StatusNumber(pid_t pid, const char* field) {
  std::string text = StatusField("/proc/" + std::to_string(pid) + "/status", field);
  return text.empty() ? -1 : std::strtol(text.c_str(), nullptr, 10);
}

bool SignalPending(pid_t pid, int sig) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  uint64_t bit = uint64_t{1} << (sig - 1);
  for (const char* field : {"ShdPnd", "SigPnd"}) {
    std::string mask = StatusField(path, field);
    if (!mask.empty() && (std::strtoull(mask.c_str(), nullptr, 16) & bit) != 0) return true;
  }
  return false;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tarvik::devnode
