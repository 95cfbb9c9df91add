// DevNode's determinism check: each checked call runs a second time, in a
// twin of its program, and the two runs are compared (node/determinism.h).
//
// The twin reads the state as it was before the call through a view
// (store/pre_call_view.h) rather than by running before the first run's
// commit: the first run stays exactly the call it would be unchecked (its
// commit, its failure to commit, its timing), and the view is exact because
// calls run one at a time, so no other commit comes between the first run's
// and the twin's. The view holds, for each key the first run's commit
// changed, the value it had; everything else reads through to the store.
//
// A twin is started ahead and pinged until a checked call takes it, so a
// check costs about one program start, paid while earlier calls run; it
// serves one call and is stopped, and the next is started at once.
#include <csignal>
#include <utility>

#include "devnode/core/display.h"
#include "devnode/core/native_code_client.h"
#include "devnode/core/proc_watch.h"
#include "devnode/node/dev_node.h"
#include "devnode/node/dev_node_internal.h"
#include "devnode/store/pre_call_view.h"

namespace tarvik::devnode {

namespace {

// EndedFromOutside: how a twin ends when something outside ends it: a
// signal a program does not raise at itself when it fails, or an exit (the
// runtime exits when it is told to stop). A crash (SIGSEGV, SIGABRT, a
// confinement's SIGSYS) is the program's own, and may be the difference.
bool EndedFromOutside(const ExitStatus& status) {
  return status.exited || status.signal == SIGKILL || status.signal == SIGTERM ||
         status.signal == SIGINT || status.signal == SIGHUP;
}

// CouldNotRun: the check's result when it could not run, for `why`.
Determinism CouldNotRun(const std::string& why) {
  return {Determinism::Level::kUnchecked, "the check could not run: " + why + "\n"};
}

}  // namespace

void DevNode::StartTwin(Running& program) {
  // The program file as it is now: an upgrade or a watched rebuild may
  // have replaced it since the last twin was made ready.
  std::string path;
  bool confined = false;
  uint64_t generation = 0;
  {
    sync::MutexLock lock(&program.mu);
    path = program.path;
    confined = program.confinement != nullptr;
    generation = program.generation;
  }
  sync::MutexLock lock(&program.twin_mu);
  if (program.twin_generation != generation) {
    // A twin of the program before is no twin of this one.
    if (program.starting_twin.valid()) program.starting_twin.wait();
    program.starting_twin = {};
    program.ready_twin.reset();  // its ChildProcess kills it
    program.twin_confinement.reset();
    program.twin_generation = generation;
  }
  if (program.starting_twin.valid() || program.ready_twin) return;
  if (confined && program.twin_confinement == nullptr) {
    std::vector<std::string> preload;
    if (!twins_->variation.preload.empty()) preload.push_back(twins_->variation.preload);
    auto prepared = PrepareConfinement(path, server_->address(), preload);
    if (!prepared.ok()) {
      program.ready_twin = code::Result<ReadyTwin>(
          code::Err::New("its twin cannot be confined: " + prepared.err().text()));
      return;
    }
    program.twin_confinement = std::move(prepared).value();
  }
  std::map<std::string, std::string> env = ProgramEnv(options_);
  for (const auto& [name, value] : twins_->variation.env) env[name] = value;
  std::string address = server_->address();
  std::chrono::milliseconds timeout = options_.start_timeout;
  confine::Confinement* confinement = program.twin_confinement.get();
  program.starting_twin = std::async(std::launch::async, [=]() -> code::Result<ReadyTwin> {
    code::Result<StartedProgram> started =
        StartProgram(path, address, env, timeout, confinement, /*reverse_env=*/true);
    if (!started.ok()) return started.err();
    ReadyTwin twin{std::move(started->child), started->port,
                   std::make_shared<NativeCodeClient>(started->port), started->stamp};
    twin.client->Ping(kPingDeadline).IgnoreError();
    return twin;
  });
}

void DevNode::PingTwin(Running& program) {
  std::shared_ptr<NativeCodeClient> client;
  std::vector<std::unique_ptr<ChildProcess>> ended;
  {
    sync::MutexLock lock(&program.twin_mu);
    if (program.starting_twin.valid() &&
        program.starting_twin.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      program.ready_twin = program.starting_twin.get();
    }
    if (program.ready_twin && program.ready_twin->ok()) client = (*program.ready_twin)->client;
    for (auto it = program.retired_twins.begin(); it != program.retired_twins.end();) {
      if ((*it)->Wait(std::chrono::milliseconds(0))) {
        ended.push_back(std::move(*it));
        it = program.retired_twins.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Without the lock: a twin taken meanwhile is stopped, and the ping fails
  // harmlessly.
  if (client != nullptr) client->Ping(kPingDeadline).IgnoreError();
  for (auto& child : ended) LogTwinLines(program, *child);
}

void DevNode::LogTwinLines(Running& program, ChildProcess& child) {
  child.WaitForStderrClosed(std::chrono::milliseconds(100));
  sync::MutexLock lock(&log_mu_);
  for (const std::string& line : child.TakeLines()) {
    *log_ << "[" << program.entry.name << " twin] " << ShowLine(line) << "\n";
  }
}

void DevNode::StopTwin(Running& program) {
  sync::MutexLock lock(&program.twin_mu);
  if (program.starting_twin.valid()) program.starting_twin.wait();
  program.starting_twin = {};
  program.ready_twin.reset();  // its ChildProcess kills it
  for (auto& child : program.retired_twins) {
    child->Wait(std::chrono::seconds(2));
    LogTwinLines(program, *child);
  }
  program.retired_twins.clear();
}

std::string DevNode::CheckNote() const { return twins_->variation.summary; }

Determinism DevNode::CheckCall(Running& program, const InvokeRequest& request, pid_t first_pid) {
  std::vector<RunStep> first = twins_->runs.Take(request.ctxid);
  Twins::Checked checked;
  {
    sync::MutexLock lock(&twins_->mu);
    checked = std::move(twins_->checked[request.ctxid]);
    twins_->checked.erase(request.ctxid);
  }
  if (!checked.unreadable.empty()) {
    return CouldNotRun("the state before the call could not be read: " + checked.unreadable);
  }
  // The twin started ahead (or, when none is, now).
  code::Result<ReadyTwin> twin = code::Err::New("no twin");
  {
    StartTwin(program);
    sync::MutexLock lock(&program.twin_mu);
    if (program.ready_twin) {
      twin = std::move(*program.ready_twin);
      program.ready_twin.reset();
    } else {
      twin = program.starting_twin.get();
      program.starting_twin = {};
    }
  }
  if (!twin.ok()) {
    StartTwin(program);  // the next check tries again
    return CouldNotRun("the twin of " + program.entry.name +
                       " did not start: " + twin.err().text());
  }
  std::unique_ptr<ChildProcess> child = std::move(twin->child);
  // A twin that is not the program's twin, or not there to run the call,
  // checks nothing: it is put away and the next one started.
  auto put_away = [&program](std::unique_ptr<ChildProcess> twin_child) {
    twin_child->Signal(SIGKILL);
    twin_child->Signal(SIGCONT);
    sync::MutexLock lock(&program.twin_mu);
    program.retired_twins.push_back(std::move(twin_child));
  };
  FileStamp running_stamp;
  std::string running_path;
  {
    sync::MutexLock lock(&program.mu);
    running_stamp = program.stamp;
    running_path = program.path;
  }
  if (twin->stamp != running_stamp) {
    put_away(std::move(child));
    StartTwin(program);
    return CouldNotRun(program.entry.name + "'s program file " + running_path +
                       " has changed since the program serving it was started, so a twin "
                       "would run another program; start devnode again (or run it with "
                       "--watch) to run and check the new one");
  }
  if (std::optional<ExitStatus> ended = child->Wait(std::chrono::milliseconds(0))) {
    put_away(std::move(child));
    StartTwin(program);
    return CouldNotRun("the twin of " + program.entry.name + " " + Describe(*ended) +
                       " before the call");
  }
  auto before = std::make_shared<PreCallView>(*store_, std::move(checked.before));
  int64_t ctxid = service_->NewCtxid();
  {
    sync::MutexLock lock(&twins_->mu);
    twins_->replaying[ctxid] =
        Twins::Replaying{std::move(checked.nested), 0, std::move(checked.balances)};
  }
  int cpu = MoveToOtherCpu(child->pid(), first_pid);
  twins_->runs.Watch(ctxid);
  service_->RegisterDiscardedCall(ctxid, MakeCallArgs(request), program.entry.name, child->pid(),
                                  before);
  code::Err err = twin->client->Call(ctxid, call_timeout_);
  // The next twin starts once this one has served: a start beside the
  // twin's call, on a machine of few cores, slowed the call more than it
  // gained.
  StartTwin(program);
  std::optional<sdk::Response> output = service_->Output(ctxid);
  service_->ForgetCall(ctxid);
  std::vector<RunStep> second = twins_->runs.Take(ctxid);
  {
    sync::MutexLock lock(&twins_->mu);
    twins_->replaying.erase(ctxid);
  }
  // A twin that something else ended or stopped (the OOM killer, a
  // person, a debugger) says nothing about the contract: only one that
  // crashed by itself, or answered, differs.
  std::optional<std::string> outside;
  if (!output && err.failed()) {
    std::optional<ExitStatus> ended = child->Wait(std::chrono::milliseconds(200));
    if (ended && EndedFromOutside(*ended)) {
      outside = Describe(*ended) + " during the call";
    } else if (!ended && Stopped(child->pid())) {
      outside = "was stopped (a signal or a debugger) during the call";
    }
  }
  // Reaped, and its lines logged, by the pinger: the call need not wait.
  put_away(std::move(child));
  if (outside) return CouldNotRun("the twin of " + program.entry.name + " " + *outside);
  if (!output) {
    RunStep none;
    none.kind = RunStep::Kind::kOutput;
    none.method = "(no output)";
    none.refused = err.failed() ? err.text() : "the twin answered without reporting an output";
    second.push_back(std::move(none));
  }
  const std::string& contract = program.entry.name;
  BeforeValue was = [&before, &contract](const std::string& key) {
    return before->Get(contract, key);
  };
  std::string label = twins_->variation.summary +
                      (cpu >= 0 ? " (CPU " + std::to_string(cpu) + ")" : " (one CPU only)");
  return CompareRuns(first, second, was, label);
}

std::optional<code::Err> DevNode::Replay(
    const CallInfo& caller, const std::string& contract, const std::string& method,
    const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args, bool query,
    sdk::Response* response) {
  sync::MutexLock lock(&twins_->mu);
  auto it = twins_->replaying.find(caller.ctxid);
  if (it == twins_->replaying.end()) return std::nullopt;
  Twins::Replaying& replay = it->second;
  std::string asked = contract + "." + method + "(" + NestedArgsText(args) + ")";
  if (replay.next >= replay.nested.size()) {
    return code::Err::FromRpc(code::RpcCode::kFailedPrecondition,
                              "the twin made a nested call the first run did not make: " + asked);
  }
  const Twins::Nested& was = replay.nested[replay.next++];
  if (was.contract != contract || was.method != method || was.args != NestedArgsText(args) ||
      was.query != query) {
    return code::Err::FromRpc(code::RpcCode::kFailedPrecondition,
                              "the twin's nested call differs from the first run's: it asked " +
                                  asked + ", the first run " + was.contract + "." + was.method +
                                  "(" + was.args + ")");
  }
  *response = was.response;
  return was.err;
}

void DevNode::Recorded(const CallInfo& caller, const std::string& contract,
                       const std::string& method,
                       const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args, bool query,
                       const code::Err& err, const sdk::Response& response) {
  sync::MutexLock lock(&twins_->mu);
  auto it = twins_->checked.find(caller.ctxid);
  if (it == twins_->checked.end()) return;
  it->second.nested.push_back({contract, method, NestedArgsText(args), query, err, response});
}

code::Err DevNode::OnNested(const CallInfo& caller, const std::string& contract,
                            const std::string& method,
                            const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args,
                            bool query, sdk::Response* response) {
  if (std::optional<code::Err> replayed = Replay(caller, contract, method, args, query, response)) {
    return *replayed;
  }
  code::Err err = RunNested(caller, contract, method, args, query, response);
  Recorded(caller, contract, method, args, query, err, *response);
  return err;
}

}  // namespace tarvik::devnode
