// ChildProcess: a program started with a chosen environment, its standard
// error read line by line on a thread of its own.
//
//   auto child = ChildProcess::Start(path, {{"TARVIK_CHAIN_ADDR", addr}});
//   child.value->WaitForLine("native code ended", 5s);
//   child.value->Signal(SIGTERM);
//   std::optional<ExitStatus> st = child.value->Wait(5s);
//
// The child inherits this process's environment without its TARVIK_*
// variables, plus the ones given (an empty value is set as empty). Its
// standard input is /dev/null, its standard output is this process's. A
// child still running when the object is destroyed is killed (SIGKILL) and
// reaped.
//
// Given a Confinement (confine/confinement.h), the program runs confined
// from its first instruction (see Spawn in spawn.h).
//
// Standard error is kept as the lines not taken yet (TakeLines), within
// bounds, so that a child that writes for days does not grow its parent: a
// line longer than kMaxLineBytes is cut there and marked, and when the
// lines kept pass kMaxKeptBytes the oldest are dropped and counted (the
// next TakeLines says how many).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sync/mutex.h"
#include "tarvik/err.h"

namespace tarvik::confine {
class Confinement;
}

namespace tarvik::devnode {

struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` is its status
  int code = 0;
  int signal = 0;  // the signal that ended it, when !exited
};

class ChildProcess {
 public:
  static constexpr size_t kMaxLineBytes = 16 * 1024;
  static constexpr size_t kMaxKeptBytes = 1024 * 1024;

  // Start: the running child, or why it could not start. `confinement`,
  // when given, must have been prepared for `path` and outlive the call.
  // `reverse_env`: the environment in reverse order (a twin's, see
  // core/twin_variation.h).
  static code::Result<std::unique_ptr<ChildProcess>> Start(
      const std::string& path, const std::map<std::string, std::string>& env,
      const std::vector<std::string>& args = {}, confine::Confinement* confinement = nullptr,
      bool reverse_env = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Signal: sends `sig` unless the child has been reaped.
  void Signal(int sig);
  // Wait: the exit status, or nullopt if it is still running after `timeout`.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // Lines: the complete lines of standard error not taken yet, without "\n".
  std::vector<std::string> Lines() const;
  // TakeLines: the complete lines not taken yet, which are then forgotten;
  // first a note of how many were dropped for room, if any were.
  std::vector<std::string> TakeLines();
  // StderrText: the lines not taken yet and the incomplete last line.
  std::string StderrText() const;
  // WaitForLine: waits until a line contains `part`; false on timeout or
  // when standard error closes first.
  bool WaitForLine(std::string_view part, std::chrono::milliseconds timeout) const;
  // WaitForSignalsCaught: waits until the child has handlers installed for
  // all of `signals` (read from /proc/<pid>/status).
  bool WaitForSignalsCaught(const std::vector<int>& signals,
                            std::chrono::milliseconds timeout) const;
  // WaitForStderrClosed: waits until the child's standard error is closed.
  bool WaitForStderrClosed(std::chrono::milliseconds timeout) const;

 private:
  ChildProcess(pid_t pid, int stderr_fd);
  void ReadStderr() TARVIK_EXCLUDES(mu_);
  // Append: adds bytes read from standard error.
  void Append(std::string_view bytes) TARVIK_REQUIRES(mu_);
  void EndLine() TARVIK_REQUIRES(mu_);
  // HasLine: whether a complete line contains `part`.
  bool HasLine(std::string_view part) const TARVIK_REQUIRES(mu_);

  pid_t pid_;
  int stderr_fd_;
  std::optional<ExitStatus> status_;
  mutable sync::Mutex mu_;
  mutable sync::CondVar changed_;
  std::deque<std::string> lines_ TARVIK_GUARDED_BY(mu_);  // complete lines not taken
  size_t kept_bytes_ TARVIK_GUARDED_BY(mu_) = 0;          // their size
  size_t dropped_ TARVIK_GUARDED_BY(mu_) = 0;             // lines dropped for room
  std::string partial_ TARVIK_GUARDED_BY(mu_);            // the line being read
  bool cut_ TARVIK_GUARDED_BY(mu_) = false;               // partial_ was cut
  bool closed_ TARVIK_GUARDED_BY(mu_) = false;
  // Last: the reader thread starts in the constructor and uses every member
  // above, so they must be constructed before it.
  std::thread reader_;
};

}  // namespace tarvik::devnode
