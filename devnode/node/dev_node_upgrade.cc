// DevNode's programs replaced while it runs: `upgrade` (with the new
// program's Migrate, when it has one) and --watch (a program file rebuilt).
//
// Either way the new program is started (confined as the old one was)
// before the old one is stopped, and they are swapped between two top-level
// calls, never during one. The state is the node's, so it is kept as it is.
//
// --watch looks at each program file's metadata every watch_interval on a
// thread of its own (core/file_change.h) rather than asking inotify: a build
// directory is often removed and made again (a clean build), which drops an
// inotify watch on it, and the files may sit on a file system that does not
// report changes (a mount shared with a container or a virtual machine); a
// stat per program a few times a second costs nothing. A thread, not a look
// between commands, so that a rebuild is picked up while the shell waits for
// input, as well as under a script. A new version that does not start
// leaves the old program serving (or the contract down, if it was), with a
// line saying why; the next change of the file is tried again.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "devnode/core/display.h"
#include "devnode/core/export_list.h"
#include "devnode/core/file_change.h"
#include "devnode/core/local_program.h"
#include "devnode/node/dev_node.h"
#include "devnode/node/dev_node_internal.h"

namespace tarvik::devnode {

// Fresh: a program started in place of one that runs, or, once they are
// swapped (Install), the one it replaced, with what made it serve.
struct DevNode::Fresh {
  std::string path;
  std::shared_ptr<confine::Confinement> confinement;
  std::shared_ptr<ChildProcess> child;  // null: none (the contract was down)
  int port = 0;
  FileStamp stamp;
  std::optional<ExitStatus> down;
  std::string down_why;
  std::deque<std::chrono::steady_clock::time_point> restarts;
};

namespace {

constexpr std::chrono::milliseconds kExportTimeout{3000};
constexpr std::chrono::seconds kStopWait{10};

// PathProblem: why `path` cannot be a program to start, or empty.
std::string PathProblem(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0) {
    return "no file " + Quote(path) + " (a relative path is from devnode's directory)";
  }
  FileStamp stamp = StampOf(path);
  if (!stamp.runnable) return Quote(path) + " is not an executable program file";
  return "";
}

}  // namespace

code::Result<DevNode::Fresh> DevNode::StartFresh(Running& program, const std::string& path,
                                                 std::vector<std::string>* exports) {
  Fresh fresh;
  fresh.path = path;
  bool confined;
  {
    sync::MutexLock lock(&program.mu);
    confined = program.confinement != nullptr;
  }
  if (confined) {
    auto prepared = PrepareConfinement(path, server_->address());
    if (!prepared.ok()) return code::Err::New("it cannot be confined: " + prepared.err().text());
    fresh.confinement = std::move(prepared).value();
  }
  if (exports != nullptr) {
    // Asked as ListExports asks, confined as the program will run; a file
    // that is no contract program is caught here, before a start that would
    // wait the whole start timeout for it.
    code::Result<std::vector<std::string>> listed =
        devnode::ListExports(path, kExportTimeout, fresh.confinement.get());
    if (!listed.ok()) {
      return code::Err::New(
          "it did not say what it exports, so whether it has a Migrate is "
          "unknown: " +
          listed.err().text());
    }
    *exports = std::move(listed).value();
  }
  code::Result<StartedProgram> started =
      StartProgram(path, server_->address(), ProgramEnv(options_, program.debug),
                   options_.start_timeout, fresh.confinement.get());
  if (!started.ok()) return code::Err::New("it did not start: " + started.err().text());
  fresh.child = std::move(started->child);
  fresh.port = started->port;
  fresh.stamp = started->stamp;
  return fresh;
}

void DevNode::Install(Running& program, Fresh& fresh) {
  sync::MutexLock restart(&program.restart_mu);
  sync::MutexLock lock(&program.mu);
  std::swap(program.path, fresh.path);
  std::swap(program.confinement, fresh.confinement);
  std::swap(program.child, fresh.child);
  std::swap(program.port, fresh.port);
  std::swap(program.stamp, fresh.stamp);
  std::swap(program.down, fresh.down);
  std::swap(program.down_why, fresh.down_why);
  std::swap(program.restarts, fresh.restarts);
  ++program.generation;
}

void DevNode::Retire(Running& program, Fresh& old) {
  if (old.child == nullptr) return;
  old.child->Signal(SIGTERM);
  old.child->Signal(SIGCONT);  // a stopped one would hold the signal
  if (!old.child->Wait(kStopWait)) {
    old.child->Signal(SIGKILL);
    old.child->Wait(std::chrono::seconds(2));
  }
  old.child->WaitForStderrClosed(std::chrono::milliseconds(500));
  sync::MutexLock lock(&log_mu_);
  for (const std::string& line : old.child->TakeLines()) {
    *log_ << "[" << program.entry.name << "] " << ShowLine(line) << "\n";
  }
  log_->flush();
}

void DevNode::Note(const std::string& line) {
  sync::MutexLock lock(&log_mu_);
  *log_ << line << "\n";
  log_->flush();
}

UpgradeOutcome DevNode::Upgrade(const std::string& contract, const std::string& path,
                                const InvokeRequest& migrate) {
  UpgradeOutcome out;
  Running* program = Find(contract);
  if (program == nullptr) {
    out.err = code::Err::New("no contract named \"" + contract +
                             "\" (have: " + Join(ContractNames(), ", ") + ")");
    return out;
  }
  if (std::string problem = PathProblem(path); !problem.empty()) {
    out.err = code::Err::New(problem + "; " + contract + " is unchanged");
    return out;
  }
  std::vector<std::string> exports;
  code::Result<Fresh> fresh = StartFresh(*program, path, &exports);
  if (!fresh.ok()) {
    out.err = code::Err::New("cannot upgrade to " + Quote(path) + ": " + fresh.err().text() + "; " +
                             contract + " is unchanged");
    return out;
  }
  bool has_migrate =
      std::find(exports.begin(), exports.end(), std::string("Migrate")) != exports.end();
  out.new_pid = fresh->child->pid();

  sync::MutexLock call_lock(&call_mu_);
  std::string old_path;
  {
    sync::MutexLock lock(&program->mu);
    old_path = program->path;
    out.old_pid = program->down ? 0 : program->child->pid();
  }
  Install(*program, *fresh);  // `fresh` holds the old program now
  const std::string pids = " (pid " +
                           (out.old_pid == 0 ? std::string("none") : std::to_string(out.old_pid)) +
                           " -> " + std::to_string(out.new_pid) + ")";
  if (!has_migrate) {
    Retire(*program, *fresh);
    out.upgraded = true;
    out.line = contract + ": upgraded to " + ShowLine(path) + pids +
               "; no migration ran (the new program exports no Migrate)";
    return out;
  }
  // The old program waits aside, pinged, to be put back if Migrate fails.
  std::atomic<bool> aside_done{false};
  std::thread keeper;
  if (fresh->child != nullptr) {
    keeper = std::thread([this, port = fresh->port, &aside_done] {
      while (!aside_done) {
        invoker_->Client(port).Ping(kPingDeadline).IgnoreError();
        sync::MutexLock lock(&stop_mu_);
        const auto deadline = sync::CondVar::Clock::now() + kPingInterval;
        while (!aside_done && !stopping_ && stop_cv_.WaitUntil(&stop_mu_, deadline)) {
        }
      }
    });
  }
  InvokeRequest request = migrate;
  request.method = "Migrate";
  out.migrate_ran = true;
  // Checked for determinism as any call is, when devnode checks calls.
  out.migrate = CallLocked(*program, request, Check::kAsStarted);
  {
    sync::MutexLock lock(&stop_mu_);
    aside_done = true;
  }
  stop_cv_.SignalAll();
  if (keeper.joinable()) keeper.join();
  const CallOutcome& m = out.migrate;
  if (!m.err.failed() && m.status < 400) {
    Retire(*program, *fresh);
    out.upgraded = true;
    out.line = contract + ": upgraded to " + ShowLine(path) + pids + "; Migrate ran as " + m.txid +
               ", status " + std::to_string(m.status);
    return out;
  }
  std::string why = m.err.failed() ? "Migrate did not run to its end: " + m.err.text()
                                   : "Migrate answered status " + std::to_string(m.status) +
                                         (m.message.empty() ? "" : " (" + m.message + ")");
  Install(*program, *fresh);  // the old program back; `fresh` holds the new one
  Retire(*program, *fresh);
  // An old program that ended meanwhile is started again by its pinger.
  out.err =
      code::Err::New("upgrade of " + contract + " to " + ShowLine(path) + " undone: " + why + "; " +
                     contract + " stays on " + ShowLine(old_path) + ", its state unchanged");
  return out;
}

void DevNode::WatchLoop() {
  struct Watched {
    uint64_t generation = 0;
    std::string path;
    std::optional<FileChange> change;
  };
  std::vector<Watched> watched(programs_.size());
  while (!stopping_) {
    for (size_t i = 0; i < programs_.size() && !stopping_; ++i) {
      Running& program = *programs_[i];
      Watched& w = watched[i];
      uint64_t generation;
      std::string path;
      {
        sync::MutexLock lock(&program.mu);
        generation = program.generation;
        path = program.path;
      }
      // Started, upgraded, or restarted here: the file as it is now is the
      // version that runs.
      if (!w.change || w.generation != generation) {
        w = {generation, path, FileChange(StampOf(path))};
        continue;
      }
      if (!w.change->Look(StampOf(path), FileChange::Clock::now())) continue;
      const std::string& name = program.entry.name;
      code::Result<Fresh> fresh = StartFresh(program, path);
      sync::MutexLock call_lock(&call_mu_);  // between calls, never during one
      pid_t old_pid;
      bool replaced;
      {
        sync::MutexLock lock(&program.mu);
        old_pid = program.down ? 0 : program.child->pid();
        replaced = program.generation != generation;
      }
      // Stopping, or upgraded meanwhile: what was started is not wanted.
      if (stopping_ || replaced) {
        if (fresh.ok()) Retire(program, *fresh);
        continue;
      }
      if (!fresh.ok()) {
        Note("devnode: " + name + ": " + ShowLine(path) + " changed, but the new program did " +
             "not start (" + ShowLine(fresh.err().text()) + "); " + name +
             (old_pid == 0 ? " stays down"
                           : " stays on the old program (pid " + std::to_string(old_pid) + ")") +
             "; fix it and rebuild");
        continue;
      }
      pid_t new_pid = fresh->child->pid();
      Install(program, *fresh);
      {
        sync::MutexLock lock(&program.mu);
        w.generation = program.generation;
      }
      Note("devnode: " + name + ": " + ShowLine(path) + " changed; restarted (pid " +
           (old_pid == 0 ? std::string("none") : std::to_string(old_pid)) + " -> " +
           std::to_string(new_pid) + ")" +
           (program.debug ? "; runs for debugging: gdb -p " + std::to_string(new_pid) : ""));
      Retire(program, *fresh);  // its last lines after the line that says why
    }
    sync::MutexLock lock(&stop_mu_);
    const auto deadline = sync::CondVar::Clock::now() + options_.watch_interval;
    while (!stopping_ && stop_cv_.WaitUntil(&stop_mu_, deadline)) {
    }
  }
}

}  // namespace tarvik::devnode
