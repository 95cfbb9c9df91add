// DevNode: its start, its end, and the top-level calls it runs.
#include "devnode/node/dev_node.h"

#include <unistd.h>

#include <csignal>
#include <utility>

#include "devnode/core/local_program.h"
#include "devnode/node/dev_node_internal.h"
#include "tarvik/response.h"

namespace tarvik::devnode {

// The separator depends on whether anything has been written yet, so empty parts at the front add
// none.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Made with the node and not with the sampling option, because the system call observer and
// CallLocked use it whether or not calls are sampled.
DevNode::DevNode() : twins_(std::make_unique<Twins>()) {}

// Builds up in order of need: store, service and server, then the handlers, the programs, their
// twins and last the threads. On a failure the unique_ptr destroys the half-built node, so
// ~DevNode has to cope with a missing server and with threads that never started.
code::Result<std::unique_ptr<DevNode>> DevNode::Start(const DevNodeOptions& options,
                                                      std::ostream& log) {
  std::unique_ptr<DevNode> node(new DevNode());
  // Just the address is kept, so the stream has to outlive the node.
  node->log_ = &log;
  // A store supplied by the options goes before a state path; with neither, the state is held in
  // memory.
  if (options.open_store) {
    node->store_ = options.open_store();
  } else if (options.state_path.empty()) {
    node->store_ = NewMemoryStore();
  } else {
    code::Result<std::unique_ptr<StateStore>> opened = OpenSqliteStore(options.state_path);
    if (!opened.ok()) return opened.err();
    node->store_ = std::move(opened).value();
  }
  // Balances and the ledger's head as the store left them; funds only for
  // accounts it does not know.
  auto unreadable = [](const code::Err& e) {
    return code::Err::New("cannot read the node's state: " + FailureText(e));
  };
  Batch funds;
  for (const auto& [account, amount] : options.funds) {
    code::Result<std::optional<std::string>> known = node->store_->Record(kBalanceKind, account);
    if (!known.ok()) return unreadable(known.err());
    // Asking first keeps a restart from refilling accounts: one funded with 100 that has 40 left
    // in the store stays at 40.
    if (!*known) funds.records[kBalanceKind][account] = amount.String();
  }
  // Committed ahead of Load, so that Load finds the new accounts in the store along with the old
  // ones.
  if (code::Err e = node->store_->Commit(funds); e.failed()) return unreadable(e);
  {
    sync::MutexLock lock(&node->mu_);
    if (code::Err e = node->Load(); e.failed()) return unreadable(e);
  }
  node->options_ = options;
  node->service_ = std::make_unique<NodeService>(node->store_.get());
  node->server_ = std::make_unique<NodeServer>(*node->service_);
  // A breakpoint holds the call in progress, and every caller up its chain.
  node->call_timeout_ = options.debug.empty() ? options.call_timeout : std::chrono::milliseconds(0);
  // Bound to the loopback address. With port 0 the system picks a free port, which is why programs
  // are given server_->address() and not this string.
  std::string listen = "127.0.0.1:" + std::to_string(options.node_port);
  if (code::Err e = node->server_->Start(listen); e.failed()) {
    return code::Err::New(
        "cannot serve the node's Syscall service on " + listen +
        (options.node_port != 0 ? " (is the port in use? choose another, or 0)" : ""));
  }
  node->invoker_ = std::make_unique<Invoker>(*node->service_);

  // Returning moves the unique_ptr, not the node, so handlers and threads can hold this pointer.
  // ~DevNode joins the threads and stops the server before the members go.
  DevNode* self = node.get();
  // Handlers are installed before the first StartProgram, so the programs find them in place from
  // their first system call. Traces and recorder are fed the same calls, but the recorder keeps
  // those of watched ids alone.
  node->service_->SetSyscallObserver([self](const SyscallSeen& seen) {
    self->traces_.Observe(seen);
    self->twins_->runs.Observe(seen);
  });
  node->service_->SetCommitHandler(
      [self](const CallInfo& call, const sdk::Response& output,
             const std::vector<RecordedTransfer>& transfers,
             Batch& batch) { return self->CommitCall(call, output, transfers, batch); });
  node->service_->SetTransferHandler([self](const CallInfo& caller,
                                            const sdk::TransferRequest& request,
                                            const std::vector<RecordedTransfer>& pending) {
    return self->OnTransfer(caller, request, pending);
  });
  node->service_->SetContractCallHandler([self](const CallInfo& caller,
                                                const sdk::ContractCallRequest& request,
                                                sdk::Response* response) {
    return self->OnNested(caller, request.contract(), request.method(), request.args(), false,
                          response);
  });
  node->service_->SetCrossQueryHandler([self](const CallInfo& caller,
                                              const sdk::CrossContractQueryRequest& request,
                                              sdk::Response* response) {
    // uri: [scheme://]<contract>/<method>
    std::string_view uri = request.uri();
    if (size_t s = uri.find("://"); s != std::string_view::npos) uri.remove_prefix(s + 3);
    size_t slash = uri.find('/');
    // Refuses a uri without a slash, with nothing before it ("/m") or nothing after it ("c/"), so
    // both names passed to OnNested are non-empty.
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == uri.size()) {
      return code::Err::FromRpc(code::RpcCode::kInvalidArgument,
                                "bad uri \"" + request.uri() + "\": want <contract>/<method>");
    }
    return self->OnNested(caller, std::string(uri.substr(0, slash)),
                          std::string(uri.substr(slash + 1)), request.args(), true, response);
  });

  // Null means that confinement can be had. Where it cannot, the node still starts and logs the
  // reason, whereas a failure to prepare it for a particular program ends Start.
  const char* unconfinable = confine::Unavailable();
  bool confining = options.confine && unconfinable == nullptr;
  if (!options.confine) {
    log << "devnode: programs run unconfined (--no-confine)\n";
  } else if (!confining) {
    log << "devnode: programs run unconfined: " << unconfinable << "\n";
  }
  if (!options.debug.empty()) {
    // Checked before any program is started, so a mistyped name fails at once with the known names
    // listed.
    bool known = false;
    for (const ContractProgram& entry : options.contracts)
      known = known || entry.name == options.debug;
    if (!known) {
      std::vector<std::string> names;
      for (const ContractProgram& entry : options.contracts) names.push_back(entry.name);
      return code::Err::New("--debug " + options.debug + ": no such contract (have: " +
                            Join(names, ", ") + "); give the NAME of a --contract");
    }
  }
  for (const ContractProgram& entry : options.contracts) {
    if (entry.name.empty()) return code::Err::New("a contract needs a name: --contract NAME=PATH");
    // Find sees the programs added so far, so the second of two equal names is caught before it is
    // started. Calls find their program by name alone, so names must be unique.
    if (node->Find(entry.name) != nullptr) {
      return code::Err::New("contract " + entry.name + " is given twice");
    }
    std::shared_ptr<confine::Confinement> confinement;
    // A path that cannot be run is reported by StartProgram, as unconfined.
    if (confining && access(entry.path.c_str(), X_OK) == 0) {
      auto prepared = PrepareConfinement(entry.path, node->server_->address());
      if (!prepared.ok()) {
        return code::Err::New("contract " + entry.name + " (" + entry.path +
                              ") cannot be confined: " + prepared.err().text() +
                              "; fix that, or start devnode with --no-confine");
      }
      confinement = std::move(prepared).value();
      // One line: what is applied is the same for every program.
      if (node->programs_.empty())
        log << "devnode: programs run " << confinement->Summary() << "\n";
    }
    // A null confinement starts the program unconfined. The pointer is moved into the Running
    // entry only after this call, which still uses it.
    code::Result<StartedProgram> program = StartProgram(
        entry.path, node->server_->address(), ProgramEnv(options, entry.name == options.debug),
        options.start_timeout, confinement.get());
    if (!program.ok()) {
      return code::Err::New("contract " + entry.name + " (" + entry.path +
                            ") did not start: " + program.err().text());
    }
    // From here on the node owns the child, so if a later contract fails to start, ~DevNode ends
    // this one too.
    node->programs_.push_back(
        std::make_unique<Running>(entry, program->port, std::move(program->child)));
    Running& added = *node->programs_.back();
    sync::MutexLock lock(&added.mu);
    added.confinement = std::move(confinement);
    added.stamp = program->stamp;
    added.debug = entry.name == options.debug;
    if (added.debug) {
      // Connected now, before a debugger can hold it (see PingLoop).
      node->invoker_->Client(added.port).Ping(kPingDeadline).IgnoreError();
      pid_t pid = added.child->pid();
      log << "devnode: " << entry.name << " runs for debugging (pid " << pid << "): gdb -p " << pid
          << "\n";
    }
  }
  // Made even when sampling is off, since a caller can still ask for a check with Check::kAlways.
  node->twins_->variation = MakeTwinVariation();
  if (options.check_determinism.mode != CheckSampling::Mode::kOff) {
    {
      sync::MutexLock lock(&node->twins_->mu);
      // Left empty when the mode is kOff; CallLocked tests for that before asking it.
      node->twins_->sampler.emplace(options.check_determinism);
    }
    log << "devnode: checking determinism of " << options.check_determinism.Describe()
        << ": each runs again in a twin of its program: " << node->twins_->variation.summary
        << "\n";
    for (auto& p : node->programs_) node->StartTwin(*p);
  }
  // Start adds no more programs after this point, so the threads can run while Find walks
  // programs_ without a lock. Each Running sits behind a unique_ptr, which keeps the pointer
  // handed to its thread valid.
  for (auto& p : node->programs_) {
    Running* program = p.get();
    p->pinger = std::thread([self, program] { self->PingLoop(*program); });
  }
  if (options.watch) node->watcher_ = std::thread([self] { self->WatchLoop(); });
  return node;
}

// Takes the node down in order: its own threads, the twins, the programs, and the server at the
// end.
DevNode::~DevNode() {
  {
    sync::MutexLock lock(&stop_mu_);
    // Set under stop_mu_, so that a thread that has just tested the flag and is about to wait does
    // not miss the signal.
    stopping_ = true;
  }
  stop_cv_.SignalAll();
  for (auto& p : programs_) {
    // Joined before any program is signalled, so no pinger is still working on a program that is
    // being shut down.
    if (p->pinger.joinable()) p->pinger.join();
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& p : programs_) StopTwin(*p);
  for (auto& p : programs_) {
    // The signals go out to all programs before the first wait, so they shut down side by side
    // instead of one after another.
    p->child->Signal(SIGTERM);
    // A stopped program (a debugger, SIGSTOP) would hold the signal until
    // continued.
    p->child->Signal(SIGCONT);
  }
  for (auto& p : programs_) {
    // Ten seconds to end by itself, then SIGKILL and up to two more to collect it.
    if (!p->child->Wait(std::chrono::seconds(10))) {
      p->child->Signal(SIGKILL);
      p->child->Wait(std::chrono::seconds(2));
    }
  }
  FlushLogs();
  // Stopped after the programs, which may still make system calls while they finish. Null when
  // Start failed before creating it.
  if (server_) server_->Stop();
}

// Matches the exact name. The pointer belongs to programs_, and null means no such contract.
DevNode::Running* DevNode::Find(const std::string& name) const {
  for (const auto& p : programs_) {
    if (p->entry.name == name) return p.get();
  }
  return nullptr;
}

std::vector<std::string> DevNode::ContractNames() const {
  std::vector<std::string> out;
  for (const auto& p : programs_) out.push_back(p->entry.name);
  return out;
}

bool DevNode::HasContract(const std::string& name) const { return Find(name) != nullptr; }

// The name is looked up before locking, so an unknown contract is answered without waiting for a
// call in progress. call_mu_ is then held until the call is done, so calls made through here run
// one at a time.
CallOutcome DevNode::Call(const std::string& contract, const InvokeRequest& in, Check check) {
  CallOutcome out;
  Running* target = Find(contract);
  if (target == nullptr) {
    out.err = code::Err::New("no contract named \"" + contract +
                             "\" (have: " + Join(ContractNames(), ", ") + ")");
    return out;
  }
  sync::MutexLock call_lock(&call_mu_);
  return CallLocked(*target, in, check);
}

// Needs call_mu_ held. The outcome is one of three: not running, failed without an output, or
// done, which includes a program lost after its output was committed. The ctxid ties together the
// trace, the recorded run, `checked` and committed_, so each way out after Begin has to end the
// trace and either check the run or drop it.
CallOutcome DevNode::CallLocked(Running& program, const InvokeRequest& in, Check check) {
  CallOutcome out;
  Running* target = &program;
  const std::string& contract = program.entry.name;
  std::string why_down;
  pid_t pid = 0;
  // Port 0 means the program is down, with the reason in `why_down`. Nothing is open yet, so this
  // way out needs no cleanup, and the sampler does not count the call.
  int port = PortOf(*target, &why_down, &pid);
  if (port == 0) {
    out.err = code::Err::New("contract " + contract + " is not running: it " + why_down);
    return out;
  }
  // A copy, because these fields are set here whatever the caller put in them: a top-level call
  // has a fresh id, no parent, and may write.
  InvokeRequest request = in;
  request.ctxid = service_->NewCtxid();
  request.parent_ctxid = 0;
  request.read_only = false;
  request.timeout = call_timeout_;
  bool checked = check == Check::kAlways;
  {
    sync::MutexLock lock(&twins_->mu);
    // Next is asked even when the caller demands a check, so its count and its draws move on with
    // each call that gets here.
    if (twins_->sampler && twins_->sampler->Next()) checked = true;
    if (checked) twins_->checked[request.ctxid] = {};
  }
  // Has to come before Invoke, or the recorder would drop the first steps of the run.
  if (checked) twins_->runs.Watch(request.ctxid);
  // A call that reported no output is not checked: what it did is dropped.
  auto unchecked = [&] {
    if (!checked) return;
    twins_->runs.Take(request.ctxid);
    sync::MutexLock lock(&twins_->mu);
    twins_->checked.erase(request.ctxid);
  };
  // A steady clock, so that setting the system time during the call cannot distort the duration.
  auto started = std::chrono::steady_clock::now();
  traces_.Begin(request.ctxid, 0, contract, request.method);
  why_down.clear();
  // Port and pid go in by pointer because Invoke can change them. Afterwards port 0 says the
  // program is gone, and pid is the process whose end is asked about below.
  InvokeResult r = Invoke(*target, &port, &pid, request, Invoker::Turn::kQueued, &why_down);
  out.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  {
    // Done ahead of the returns below, so the entry is removed whatever the outcome and committed_
    // does not pile up ids of failed calls.
    sync::MutexLock lock(&mu_);
    // A call whose output was committed has a transaction even when its
    // Call failed afterwards (a timeout, say): the store already has it.
    if (auto done = committed_.find(request.ctxid); done != committed_.end()) {
      out.txid = done->second;
      committed_.erase(done);
    }
  }
  if (port == 0) {
    out.err = code::Err::New("contract " + contract + " is not running: it " + why_down);
    out.trace = traces_.End(request.ctxid, {0, "", out.err.text(), ""});
    unchecked();
    FlushLogs();
    return out;
  }
  // Filled in before the error is looked at, so a failed call still shows its logs, events and
  // transfers.
  out.syscalls = r.syscalls;
  out.logs = std::move(r.logs);
  out.events = std::move(r.events);
  out.transfers = std::move(r.transfers);
  if (r.err.failed()) {
    // What became of the program: a connection that closed under the call
    // is most often a program that died.
    std::string fate;
    // Other failures leave `fate` empty, and the messages below are worded to do without it.
    if (r.err.rpc_code() == code::RpcCode::kUnavailable) {
      if (std::optional<ExitStatus> ended = Ended(*target, pid)) fate = " " + Describe(*ended);
    }
    // Takes both the transaction and a reported output. This branch does not return: `err` stays
    // unset and the call goes on to the normal result, with `after_output` telling what happened.
    if (!out.txid.empty() && r.reported) {
      // Committed: its changes are in the state and its transaction in the
      // ledger, so it is reported as what it did, never as a failure that a
      // script would run again.
      out.after_output =
          "contract " + contract + " reported its output, committed as " + out.txid +
          ", then its program" +
          (fate.empty() ? " did not answer the call" : fate + " before it answered") + " (" +
          r.err.text() + "); the call is done: do not run it again";
    } else {
      out.err = code::Err::New(
          "contract " + contract + " did not report an output: " + r.err.text() +
          (fate.empty() ? "" : "; its program" + fate + " during the call, which changed nothing"));
      // The trace gets the bare error, while out.err names the contract and what became of its
      // program.
      out.trace = traces_.End(request.ctxid, {0, "", r.err.text(), out.txid});
      unchecked();
      FlushLogs();
      return out;
    }
  }
  // Reached after a normal answer and after a lost one whose output was committed.
  out.status = r.response.status();
  out.message = r.response.message();
  out.body = r.response.body();
  out.trace = traces_.End(request.ctxid, {out.status, out.message, "", out.txid});
  // A call whose program was lost after the output is not checked. CheckCall gets the request with
  // the ctxid its run was recorded under; `unchecked` is not called on that path, so the recording
  // is still there for it.
  if (checked && out.after_output.empty()) {
    out.determinism = CheckCall(*target, request, pid);
  } else {
    unchecked();
  }
  FlushLogs();
  return out;
}

}  // namespace tarvik::devnode
