#include "devnode/core/export_list.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "devnode/core/local_program.h"
#include "devnode/core/spawn.h"

namespace tarvik::devnode {
namespace {

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// ReadOutput: the program's standard output until it closes, the deadline
// passes or kMaxExportListBytes are read; true when it closed.
bool ReadOutput(int fd, Clock::time_point deadline, std::string& out) {
  while (out.size() < kMaxExportListBytes) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, MillisLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// Stop: kills the program and reaps it.
void Stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Reap: the program's exit status once it ends by the deadline; else it is
// stopped and nothing is answered.
std::optional<ExitStatus> Reap(pid_t pid, Clock::time_point deadline) {
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done == pid) break;
    if (done < 0) return std::nullopt;  // not ours to wait for (reaped elsewhere)
    if (Clock::now() >= deadline) {
      Stop(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ExitStatus st;
  st.exited = WIFEXITED(status);
  st.code = st.exited ? WEXITSTATUS(status) : 0;
  st.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return st;
}

}  // namespace

code::Result<std::vector<std::string>> ListExports(const std::string& path,
                                                   std::chrono::milliseconds timeout,
                                                   confine::Confinement* confinement) {
  // Without the node's address an older runtime stops at once instead of
  // serving; the user's own TARVIK_* settings are not the program's either.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return code::Err::New(std::string("cannot ask for the exports: pipe: ") + strerror(errno));
  }
  code::Result<pid_t> spawned = Spawn(path, {}, ChildEnvironment({{"TARVIK_LIST_EXPORTS", "1"}}),
                                      {.out = fds[1]}, confinement);
  ::close(fds[1]);
  if (!spawned.ok()) {
    ::close(fds[0]);
    return code::Err::New("cannot start " + path + ": " + spawned.err().text());
  }
  pid_t pid = *spawned;
  Clock::time_point deadline = Clock::now() + timeout;
  std::string text;
  bool closed = ReadOutput(fds[0], deadline, text);
  ::close(fds[0]);
  // Output that does not end in time, or ends only past the bound, is not
  // an answer, however the program ends after it.
  if (!closed) {
    Stop(pid);
    return code::Err::New(text.size() >= kMaxExportListBytes
                              ? path + " printed more than " + std::to_string(kMaxExportListBytes) +
                                    " bytes when asked for its exports; stopped it"
                              : path + " did not list its exports within " +
                                    std::to_string(timeout.count()) +
                                    " ms (built with an older runtime?); stopped it");
  }
  std::optional<ExitStatus> status = Reap(pid, deadline);
  if (!status) {
    return code::Err::New(path + " closed its output but did not exit within " +
                          std::to_string(timeout.count()) + " ms when asked for its exports; " +
                          "stopped it");
  }
  if (!status->exited || status->code != 0) {
    return code::Err::New(path + " " + Describe(*status) +
                          " when asked for its exports (built with an older runtime?)");
  }
  std::vector<std::string> names;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) names.push_back(line);
  }
  if (names.empty()) return code::Err::New(path + " listed no exports");
  return names;
}

}  // namespace tarvik::devnode
