/*
 * Runs a program and collects its standard error through a pipe. Start creates the pipe and spawns
 * the child; the constructor starts a reader thread that splits the bytes into lines and wakes
 * waiters after each read and at the end. The line buffer is shared with callers under mu_, while
 * the exit status, set once Wait has reaped the child, is kept outside that lock. The wait methods
 * are bounded by a deadline: those for stderr sleep on the condition variable, the others poll
 * every 5 ms.
 */
#include "devnode/core/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "devnode/core/spawn.h"

namespace tarvik::devnode {

code::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(
    const std::string& path, const std::map<std::string, std::string>& env,
    const std::vector<std::string>& args, confine::Confinement* confinement, bool reverse_env) {
  // Close-on-exec, so that children started at the same time from other
  // threads do not hold the write end open.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return code::Err::New(std::string("pipe: ") + strerror(errno));
  }
  std::vector<std::string> vars = ChildEnvironment(env);
  if (reverse_env) std::reverse(vars.begin(), vars.end());
  code::Result<pid_t> pid = Spawn(path, args, vars, {.err = fds[1]}, confinement);
  // The parent must drop its own write end, or the reader would never see end of file after the
  // child exits.
  close(fds[1]);
  if (!pid.ok()) {
    close(fds[0]);
    return code::Err::New("spawn " + path + ": " + pid.err().text());
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid, fds[0]));
}

ChildProcess::ChildProcess(pid_t pid, int stderr_fd)
    : pid_(pid), stderr_fd_(stderr_fd), reader_([this] { ReadStderr(); }) {}

ChildProcess::~ChildProcess() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled again.
  if (!status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // Join comes after the kill, since a living child could keep the reader blocked in read, and
  // before the close, since the reader still uses the descriptor.
  reader_.join();
  close(stderr_fd_);
}

void ChildProcess::ReadStderr() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(stderr_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Locked only after read returns, so callers are not held up while the child is silent.
    sync::MutexLock lock(&mu_);
    if (n <= 0) {
      closed_ = true;
      changed_.SignalAll();
      return;
    }
    Append(std::string_view(buf, static_cast<size_t>(n)));
    changed_.SignalAll();
  }
}

void ChildProcess::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    if (!cut_) {
      // While cut_ is false, partial_ holds at most kMaxLineBytes, so this cannot wrap. With 16380
      // bytes held and 10 arriving, room is 4: four are kept, then the mark is added. The mark
      // takes partial_ past the limit, so cut_ must skip this step until the line ends.
      size_t room = kMaxLineBytes - partial_.size();
      partial_.append(part.substr(0, room));
      if (part.size() > room) {
        partial_ += " [line cut at " + std::to_string(kMaxLineBytes) + " bytes]";
        cut_ = true;
      }
    }
    if (nl == std::string_view::npos) return;
    EndLine();
    bytes.remove_prefix(nl + 1);
  }
}

void ChildProcess::EndLine() {
  // Counted before the move below empties partial_. The size includes a cut mark but not the
  // newline.
  kept_bytes_ += partial_.size();
  lines_.push_back(std::move(partial_));
  partial_.clear();
  cut_ = false;
  // The newest line stays even if it alone passes the bound.
  while (kept_bytes_ > kMaxKeptBytes && lines_.size() > 1) {
    kept_bytes_ -= lines_.front().size();
    lines_.pop_front();
    ++dropped_;
  }
}

void ChildProcess::Signal(int sig) {
  if (!status_) kill(pid_, sig);
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      s.exited = WIFEXITED(st);
      s.code = s.exited ? WEXITSTATUS(st) : 0;
      s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      status_ = s;
      return status_;
    }
    // An error such as ECHILD also gives nullopt, so that result alone does not prove the child is
    // running.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> ChildProcess::Lines() const {
  sync::MutexLock lock(&mu_);
  return {lines_.begin(), lines_.end()};
}

std::vector<std::string> ChildProcess::TakeLines() {
  sync::MutexLock lock(&mu_);
  std::vector<std::string> out;
  if (dropped_ > 0) {
    out.push_back("[" + std::to_string(dropped_) + " earlier lines dropped: more than " +
                  std::to_string(kMaxKeptBytes) + " bytes were waiting]");
  }
  out.insert(out.end(), std::make_move_iterator(lines_.begin()),
             std::make_move_iterator(lines_.end()));
  // partial_ and cut_ stay as they are, so a line still being read is completed later and appears
  // in the next take.
  lines_.clear();
  kept_bytes_ = 0;
  dropped_ = 0;
  return out;
}

std::string ChildProcess::StderrText() const {
  sync::MutexLock lock(&mu_);
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text + partial_;
}

bool ChildProcess::HasLine(std::string_view part) const {
  for (const std::string& line : lines_) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

bool ChildProcess::WaitForLine(std::string_view part, std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(&mu_);
  const auto deadline = sync::CondVar::Clock::now() + timeout;
  bool time_is_up = false;
  for (;;) {
    // Checked before closed_, so a line that arrived just before the end still counts. After a
    // timeout the loop comes back here once more before giving up.
    if (HasLine(part)) return true;
    if (closed_ || time_is_up) return false;
    time_is_up = !changed_.WaitUntil(&mu_, deadline);
  }
}

bool ChildProcess::WaitForStderrClosed(std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(&mu_);
  const auto deadline = sync::CondVar::Clock::now() + timeout;
  bool time_is_up = false;
  for (;;) {
    if (closed_) return true;
    if (time_is_up) return false;
    time_is_up = !changed_.WaitUntil(&mu_, deadline);
  }
}

}  // namespace tarvik::devnode

namespace tarvik::devnode {

bool ChildProcess::WaitForSignalsCaught(const std::vector<int>& signals,
                                        std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      bool all = true;
      // Signal n is bit n - 1 of the mask: SIGTERM, 15, is bit 14, or 0x4000.
      for (int sig : signals) all = all && (mask & (uint64_t{1} << (sig - 1))) != 0;
      if (all) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tarvik::devnode
