// DevNode's programs: each one's pinger, its restarts within the limit, a
// call's second try on the program started in place of one that ended, and
// the program log lines.
#include <csignal>
#include <cstdlib>
#include <utility>

#include "devnode/core/display.h"
#include "devnode/core/export_list.h"
#include "devnode/core/local_program.h"
#include "devnode/node/dev_node.h"
#include "devnode/node/dev_node_internal.h"

namespace tarvik::devnode {

// ProgramEnv: what a program is started with. The TARVIK_ variables of
// devnode's own environment are not passed on (a stray TARVIK_CHAIN_ADDR
// would point a program elsewhere), except the one an author sets to see a
// failure's every frame.
std::map<std::string, std::string> ProgramEnv(const DevNodeOptions& options, bool debug) {
  std::map<std::string, std::string> env{
      {"TARVIK_PING_TIMEOUT",
       debug ? DevNode::kNoPingTimeout : std::to_string(options.ping_timeout_seconds)}};
  if (const char* full = std::getenv("TARVIK_FULL_STACK")) env["TARVIK_FULL_STACK"] = full;
  return env;
}

void DevNode::PingLoop(Running& program) {
  // A ping at most every kPingDeadline + kPingInterval: well inside the
  // programs' ping timeout (at least one second).
  while (!stopping_) {
    std::string why;
    // A program run for debugging is pinged too, though its watchdog is
    // off: a missed ping changes nothing, and the pings keep the node's
    // connection to it open, so a call made while a debugger holds it waits
    // rather than failing to connect.
    if (int port = PortOf(program, &why); port != 0) {
      if (invoker_->Client(port).Ping(kPingDeadline).ok()) ++program.pings_answered;
    }
    PingTwin(program);
    {
      sync::MutexLock lock(&log_mu_);
      FlushLocked(program);
      log_->flush();
    }
    sync::MutexLock lock(&stop_mu_);
    const auto deadline = sync::CondVar::Clock::now() + kPingInterval;
    while (!stopping_ && stop_cv_.WaitUntil(&stop_mu_, deadline)) {
    }
  }
}

int DevNode::PortOf(Running& program, std::string* why_down, pid_t* pid) {
  sync::MutexLock restart(&program.restart_mu);
  std::shared_ptr<ChildProcess> child;
  {
    sync::MutexLock lock(&program.mu);
    if (program.down) {
      *why_down = Describe(*program.down) + "; " + program.down_why;
      return 0;
    }
    child = program.child;
  }
  std::optional<ExitStatus> ended = child->Wait(std::chrono::milliseconds(0));
  if (!ended) {
    sync::MutexLock lock(&program.mu);
    if (pid != nullptr) *pid = program.child->pid();
    return program.port;
  }
  *why_down = Describe(*ended);
  if (stopping_) return 0;
  const std::string& name = program.entry.name;
  // Its last words first, then what became of it.
  child->WaitForStderrClosed(std::chrono::milliseconds(500));
  auto log_line = [&](const std::string& line) {
    sync::MutexLock lock(&log_mu_);
    FlushLocked(program);
    *log_ << "devnode: contract " << name << " " << *why_down << "; " << line << "\n";
    log_->flush();
  };
  auto now = options_.restart_clock ? options_.restart_clock() : std::chrono::steady_clock::now();
  while (!program.restarts.empty() && now - program.restarts.front() >= std::chrono::minutes(1)) {
    program.restarts.pop_front();
  }
  // `line` for the log; `why` for the calls that find it down.
  auto stay_down = [&](const std::string& line, const std::string& why)
                       TARVIK_REQUIRES(program.restart_mu) {
                         log_line(line + "; calls to it will fail");
                         program.down_why = why;
                         *why_down += "; " + why;
                         sync::MutexLock lock(&program.mu);
                         program.down = ended;
                         return 0;
                       };
  if (program.restarts.size() >= static_cast<size_t>(kMaxRestartsPerMinute)) {
    std::string limit =
        "it was restarted " + std::to_string(kMaxRestartsPerMinute) + " times in the last minute";
    return stay_down("not restarted: " + limit,
                     "it was not started again, as " + limit +
                         ": find why it ends (its lines in the log), then restart devnode");
  }
  program.restarts.push_back(now);
  std::string path;
  std::shared_ptr<confine::Confinement> confinement;
  {
    sync::MutexLock lock(&program.mu);
    path = program.path;
    confinement = program.confinement;
  }
  code::Result<StartedProgram> started =
      StartProgram(path, server_->address(), ProgramEnv(options_, program.debug),
                   options_.start_timeout, confinement.get());
  if (!started.ok()) {
    const std::string& why = started.err().text();
    return stay_down("restart failed: " + why, "starting it again failed: " + why +
                                                   "; fix the program, then restart devnode");
  }
  {
    sync::MutexLock lock(&program.mu);
    program.child = std::move(started->child);
    program.port = started->port;
    program.stamp = started->stamp;
    if (pid != nullptr) *pid = program.child->pid();
  }
  std::string debugging;
  if (program.debug) {
    sync::MutexLock lock(&program.mu);
    std::string pid_text = std::to_string(program.child->pid());
    debugging = "; runs for debugging (pid " + pid_text + "): gdb -p " + pid_text;
  }
  log_line("restarted (" + std::to_string(program.restarts.size()) + " of " +
           std::to_string(kMaxRestartsPerMinute) + " this minute)" + debugging);
  return started->port;
}

std::optional<ExitStatus> DevNode::Ended(Running& program, pid_t pid) {
  // Under restart_mu, as everyone who waits for the child.
  sync::MutexLock restart(&program.restart_mu);
  std::shared_ptr<ChildProcess> child;
  {
    sync::MutexLock lock(&program.mu);
    child = program.child;
  }
  if (child->pid() != pid) return std::nullopt;
  return child->Wait(options_.start_timeout);
}

InvokeResult DevNode::Invoke(Running& program, int* port, pid_t* pid, const InvokeRequest& request,
                             Invoker::Turn turn, std::string* why_down) {
  const std::string& contract = program.entry.name;
  InvokeResult r = invoker_->Invoke({*port, contract, *pid}, request, turn);
  // Refused before it made any system call: the program's listener is gone
  // while the process may not have ended yet (killed a moment ago, or by
  // the call before). Nothing of the call ran, so it may run again.
  bool unreached = r.err.failed() && !r.reported && r.syscalls == 0 &&
                   r.err.rpc_code() == code::RpcCode::kUnavailable;
  if (!unreached) return r;
  // The pinger may have found it ended and started it again meanwhile,
  // before this looks or while this waits for it in Ended: then it has
  // ended, and the call runs on the new program.
  auto replaced = [&program, pid] {
    sync::MutexLock lock(&program.mu);
    return program.child->pid() != *pid;
  };
  if (!replaced() && !Ended(program, *pid) && !replaced()) return r;
  *port = PortOf(program, why_down, pid);
  if (*port == 0) return r;
  return invoker_->Invoke({*port, contract, *pid}, request, turn);
}

void DevNode::FlushLogs() {
  sync::MutexLock lock(&log_mu_);
  for (const auto& p : programs_) FlushLocked(*p);
  log_->flush();
}

void DevNode::FlushLocked(Running& program) {
  std::shared_ptr<ChildProcess> child;
  {
    sync::MutexLock lock(&program.mu);
    child = program.child;
  }
  for (const std::string& line : child->TakeLines()) {
    *log_ << "[" << program.entry.name << "] " << ShowLine(line) << "\n";
  }
}

std::string DevNode::Health() {
  FlushLogs();
  std::string out;
  for (const auto& p : programs_) {
    sync::MutexLock lock(&p->mu);
    if (p->down) out += "contract " + p->entry.name + " " + Describe(*p->down) + "\n";
  }
  return out;
}

pid_t DevNode::ProgramPid(const std::string& contract) const {
  Running* p = Find(contract);
  if (p == nullptr) return 0;
  sync::MutexLock lock(&p->mu);
  return p->child->pid();
}

std::string DevNode::ProgramPath(const std::string& contract) const {
  Running* p = Find(contract);
  if (p == nullptr) return std::string();
  sync::MutexLock lock(&p->mu);
  return p->path;
}

code::Result<std::vector<std::string>> DevNode::ListExports(
    const std::string& contract, std::chrono::milliseconds timeout) const {
  Running* p = Find(contract);
  if (p == nullptr) return code::Err::New("no contract " + contract);
  std::string path;
  std::shared_ptr<confine::Confinement> confinement;
  {
    sync::MutexLock lock(&p->mu);
    path = p->path;
    confinement = p->confinement;
  }
  return devnode::ListExports(path, timeout, confinement.get());
}

uint64_t DevNode::PingsAnswered(const std::string& contract) const {
  Running* p = Find(contract);
  return p == nullptr ? 0 : p->pings_answered.load();
}

}  // namespace tarvik::devnode
