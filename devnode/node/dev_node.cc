#include "devnode/node/dev_node.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <sstream>

#include "devnode/core/display.h"
#include "devnode/core/local_program.h"
#include "tarvik/response.h"

namespace tarvik::devnode {

struct DevNode::Running {
  Running(ContractProgram program, int serving_port, std::shared_ptr<ChildProcess> process)
      : entry(std::move(program)), port(serving_port), child(std::move(process)) {}

  ContractProgram entry;
  std::thread pinger;
  std::atomic<uint64_t> pings_answered{0};
  // Held while the program is looked at and started again, so that one
  // restart serves every caller that finds it ended.
  sync::Mutex restart_mu;
  std::deque<std::chrono::steady_clock::time_point> restarts TARVIK_GUARDED_BY(restart_mu);
  std::string down_why TARVIK_GUARDED_BY(restart_mu);  // why it was not started again
  // The program serving now. A restart swaps them; readers keep the old
  // child alive while they use it.
  mutable sync::Mutex mu;
  int port TARVIK_GUARDED_BY(mu) = 0;
  std::shared_ptr<ChildProcess> child TARVIK_GUARDED_BY(mu);
  std::optional<ExitStatus> down TARVIK_GUARDED_BY(mu);  // ended, and not to be started again
};

namespace {

// The node's records in the store, beside the ledger's: native balances by
// account (base-10 text), the ledger's head, and the number of the next
// transaction.
constexpr char kBalanceKind[] = "balance";
constexpr char kNodeKind[] = "node";
constexpr char kHeightKey[] = "height";
constexpr char kLastBlockKey[] = "last-block";
constexpr char kNextTxKey[] = "next-tx";

// ParseCount: `text` as a whole base-10 number.
bool ParseCount(const std::string& text, int64_t* n) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *n);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// ProgramEnv: what a program is started with. The TARVIK_ variables of
// devnode's own environment are not passed on (a stray TARVIK_CHAIN_ADDR
// would point a program elsewhere), except the one an author sets to see a
// failure's every frame.
std::map<std::string, std::string> ProgramEnv(const DevNodeOptions& options) {
  std::map<std::string, std::string> env{
      {"TARVIK_PING_TIMEOUT", std::to_string(options.ping_timeout_seconds)}};
  if (const char* full = std::getenv("TARVIK_FULL_STACK")) env["TARVIK_FULL_STACK"] = full;
  return env;
}

}  // namespace

code::Result<std::unique_ptr<DevNode>> DevNode::Start(const DevNodeOptions& options,
                                                      std::ostream& log) {
  std::unique_ptr<DevNode> node(new DevNode());
  node->log_ = &log;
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
    if (!*known) funds.records[kBalanceKind][account] = amount.String();
  }
  if (code::Err e = node->store_->Commit(funds); e.failed()) return unreadable(e);
  {
    sync::MutexLock lock(&node->mu_);
    if (code::Err e = node->Load(); e.failed()) return unreadable(e);
  }
  node->options_ = options;
  node->service_ = std::make_unique<NodeService>(node->store_.get());
  node->server_ = std::make_unique<NodeServer>(*node->service_);
  node->call_timeout_ = options.call_timeout;
  std::string listen = "127.0.0.1:" + std::to_string(options.node_port);
  if (code::Err e = node->server_->Start(listen); e.failed()) {
    return code::Err::New(
        "cannot serve the node's Syscall service on " + listen +
        (options.node_port != 0 ? " (is the port in use? choose another, or 0)" : ""));
  }
  node->invoker_ = std::make_unique<Invoker>(*node->service_);

  DevNode* self = node.get();
  node->service_->SetSyscallObserver(
      [self](const SyscallSeen& seen) { self->traces_.Observe(seen); });
  node->service_->SetCommitHandler(
      [self](const CallInfo& call, const sdk::Response& output, Batch& batch) {
        return self->CommitCall(call, output, batch);
      });
  node->service_->SetTransferHandler(
      [self](const CallInfo& caller, const sdk::TransferRequest& request) {
        return self->OnTransfer(caller, request);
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
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == uri.size()) {
      return code::Err::FromRpc(code::RpcCode::kInvalidArgument,
                                "bad uri \"" + request.uri() + "\": want <contract>/<method>");
    }
    return self->OnNested(caller, std::string(uri.substr(0, slash)),
                          std::string(uri.substr(slash + 1)), request.args(), true, response);
  });

  for (const ContractProgram& entry : options.contracts) {
    if (entry.name.empty()) return code::Err::New("a contract needs a name: --contract NAME=PATH");
    if (node->Find(entry.name) != nullptr) {
      return code::Err::New("contract " + entry.name + " is given twice");
    }
    code::Result<StartedProgram> program = StartProgram(entry.path, node->server_->address(),
                                                        ProgramEnv(options), options.start_timeout);
    if (!program.ok()) {
      return code::Err::New("contract " + entry.name + " (" + entry.path +
                            ") did not start: " + program.err().text());
    }
    node->programs_.push_back(
        std::make_unique<Running>(entry, program->port, std::move(program->child)));
  }
  for (auto& p : node->programs_) {
    Running* program = p.get();
    p->pinger = std::thread([self, program] { self->PingLoop(*program); });
  }
  return node;
}

DevNode::~DevNode() {
  {
    sync::MutexLock lock(&stop_mu_);
    stopping_ = true;
  }
  stop_cv_.SignalAll();
  for (auto& p : programs_) {
    if (p->pinger.joinable()) p->pinger.join();
  }
  for (auto& p : programs_) {
    p->child->Signal(SIGTERM);
    // A stopped program (a debugger, SIGSTOP) would hold the signal until
    // continued.
    p->child->Signal(SIGCONT);
  }
  for (auto& p : programs_) {
    if (!p->child->Wait(std::chrono::seconds(10))) {
      p->child->Signal(SIGKILL);
      p->child->Wait(std::chrono::seconds(2));
    }
  }
  FlushLogs();
  if (server_) server_->Stop();
}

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

void DevNode::PingLoop(Running& program) {
  // A ping at most every kPingDeadline + kPingInterval: well inside the
  // programs' ping timeout (at least one second).
  while (!stopping_) {
    std::string why;
    if (int port = PortOf(program, &why); port != 0) {
      if (invoker_->Client(port).Ping(kPingDeadline).ok()) ++program.pings_answered;
    }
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
  code::Result<StartedProgram> started = StartProgram(program.entry.path, server_->address(),
                                                      ProgramEnv(options_), options_.start_timeout);
  if (!started.ok()) {
    const std::string& why = started.err().text();
    return stay_down("restart failed: " + why, "starting it again failed: " + why +
                                                   "; fix the program, then restart devnode");
  }
  {
    sync::MutexLock lock(&program.mu);
    program.child = std::move(started->child);
    program.port = started->port;
    if (pid != nullptr) *pid = program.child->pid();
  }
  log_line("restarted (" + std::to_string(program.restarts.size()) + " of " +
           std::to_string(kMaxRestartsPerMinute) + " this minute)");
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
  // The pinger may have found it ended and started it again meanwhile:
  // then it has ended, and the call runs on the new program.
  bool replaced;
  {
    sync::MutexLock lock(&program.mu);
    replaced = program.child->pid() != *pid;
  }
  if (!replaced && !Ended(program, *pid)) return r;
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

uint64_t DevNode::PingsAnswered(const std::string& contract) const {
  Running* p = Find(contract);
  return p == nullptr ? 0 : p->pings_answered.load();
}

code::BigInt DevNode::Balance(const std::string& account) const {
  sync::MutexLock lock(&mu_);
  auto it = balances_.find(account);
  return it == balances_.end() ? code::BigInt() : it->second;
}

code::Result<std::optional<sdk::Transaction>> DevNode::Tx(const std::string& txid) const {
  return service_->FindTransaction(txid);
}

code::Result<std::optional<sdk::Block>> DevNode::BlockById(const std::string& blockid) const {
  return service_->FindBlock(blockid);
}

code::Err DevNode::OnTransfer(const CallInfo& caller, const sdk::TransferRequest& request) {
  std::optional<code::BigInt> amount = code::BigInt::Parse(request.amount());
  if (!amount) {
    return code::Err::FromRpc(code::RpcCode::kInvalidArgument,
                              "bad amount \"" + request.amount() + "\": want base-10 digits");
  }
  if (amount->Sign() <= 0) {
    return code::Err::FromRpc(code::RpcCode::kInvalidArgument,
                              "amount must be positive, got " + amount->String());
  }
  if (request.to().empty()) {
    return code::Err::FromRpc(code::RpcCode::kInvalidArgument, "missing receiver");
  }
  const std::string& from = caller.contract;
  sync::MutexLock lock(&mu_);
  code::BigInt& have = balances_[from];
  if (have < *amount) {
    return code::Err::FromRpc(
        code::RpcCode::kFailedPrecondition,
        "balance of " + from + " is " + have.String() + ", short of " + amount->String());
  }
  have -= *amount;
  balances_[request.to()] += *amount;
  moved_[caller.ctxid].push_back({from, request.to(), amount->String()});
  return code::Err();
}

void DevNode::Undo(int64_t ctxid) {
  auto it = moved_.find(ctxid);
  if (it == moved_.end()) return;
  for (auto t = it->second.rbegin(); t != it->second.rend(); ++t) {
    code::BigInt amount = *code::BigInt::Parse(t->amount);
    balances_[t->to] -= amount;
    balances_[t->from] += amount;
  }
  moved_.erase(it);
}

code::Err DevNode::OnNested(const CallInfo& caller, const std::string& contract,
                            const std::string& method,
                            const google::protobuf::RepeatedPtrField<sdk::ArgPair>& args,
                            bool query, sdk::Response* response) {
  Running* target = Find(contract);
  if (target == nullptr) {
    return code::Err::FromRpc(
        code::RpcCode::kNotFound,
        "no contract named \"" + contract + "\" (have: " + Join(ContractNames(), ", ") + ")");
  }
  InvokeRequest request;
  request.method = method;
  for (const sdk::ArgPair& a : args) request.args.emplace_back(a.key(), a.value());
  request.initiator = caller.args.initiator();
  request.auth_require.assign(caller.args.auth_require().begin(), caller.args.auth_require().end());
  request.parent_ctxid = caller.ctxid;
  request.read_only = query;
  request.timeout = call_timeout_;
  request.ctxid = service_->NewCtxid();
  std::string why_down;
  pid_t pid = 0;
  int port = PortOf(*target, &why_down, &pid);
  if (port == 0) {
    return code::Err::FromRpc(code::RpcCode::kUnavailable,
                              "contract " + contract + " is not running: it " + why_down);
  }
  {
    sync::MutexLock lock(&mu_);
    std::vector<std::string> chain = chains_.count(caller.ctxid)
                                         ? chains_[caller.ctxid]
                                         : std::vector<std::string>{caller.contract};
    for (const std::string& c : chain) {
      if (c == contract) {
        return code::Err::FromRpc(code::RpcCode::kFailedPrecondition,
                                  "re-entrant call refused: " + contract +
                                      " is already in this call chain (" + Join(chain, " -> ") +
                                      " -> " + contract + ")");
      }
    }
    chain.push_back(contract);
    chains_[request.ctxid] = std::move(chain);
  }
  traces_.Begin(request.ctxid, caller.ctxid, contract, method);
  why_down.clear();
  InvokeResult r = Invoke(*target, &port, &pid, request, Invoker::Turn::kNested, &why_down);
  if (port == 0) r.err = code::Err::New("it is not running: it " + why_down);
  traces_.End(request.ctxid, {r.response.status(), r.response.message(), r.err.text(), ""});
  {
    sync::MutexLock lock(&mu_);
    chains_.erase(request.ctxid);
    auto mine = moved_.find(request.ctxid);
    if (r.err.ok() && r.response.status() < code::StatusErrorThreshold && !query) {
      if (mine != moved_.end()) {
        auto& parent = moved_[caller.ctxid];
        parent.insert(parent.end(), mine->second.begin(), mine->second.end());
        moved_.erase(request.ctxid);
      }
    } else {
      Undo(request.ctxid);
    }
  }
  if (r.err.failed()) {
    return code::Err::FromRpc(code::RpcCode::kUnavailable,
                              "contract " + contract + ": " + r.err.text());
  }
  *response = r.response;
  return code::Err();
}

CallOutcome DevNode::Call(const std::string& contract, const InvokeRequest& in) {
  CallOutcome out;
  Running* target = Find(contract);
  if (target == nullptr) {
    out.err = code::Err::New("no contract named \"" + contract +
                             "\" (have: " + Join(ContractNames(), ", ") + ")");
    return out;
  }
  sync::MutexLock call_lock(&call_mu_);
  std::string why_down;
  pid_t pid = 0;
  int port = PortOf(*target, &why_down, &pid);
  if (port == 0) {
    out.err = code::Err::New("contract " + contract + " is not running: it " + why_down);
    return out;
  }
  InvokeRequest request = in;
  request.ctxid = service_->NewCtxid();
  request.parent_ctxid = 0;
  request.read_only = false;
  request.timeout = call_timeout_;
  auto started = std::chrono::steady_clock::now();
  traces_.Begin(request.ctxid, 0, contract, request.method);
  why_down.clear();
  InvokeResult r = Invoke(*target, &port, &pid, request, Invoker::Turn::kQueued, &why_down);
  out.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  {
    sync::MutexLock lock(&mu_);
    // A call whose output was committed keeps its transfers even when its
    // Call failed afterwards (a timeout, say): the store already has them.
    auto done = committed_.find(request.ctxid);
    if (done != committed_.end()) out.txid = done->second.txid;
    if (done == committed_.end() || !done->second.kept) Undo(request.ctxid);
    if (done != committed_.end()) committed_.erase(done);
    moved_.erase(request.ctxid);
  }
  if (port == 0) {
    out.err = code::Err::New("contract " + contract + " is not running: it " + why_down);
    out.trace = traces_.End(request.ctxid, {0, "", out.err.text(), ""});
    FlushLogs();
    return out;
  }
  out.syscalls = r.syscalls;
  out.logs = std::move(r.logs);
  out.events = std::move(r.events);
  out.transfers = std::move(r.transfers);
  if (r.err.failed()) {
    // What became of the program: a connection that closed under the call
    // is most often a program that died.
    std::string fate;
    if (r.err.rpc_code() == code::RpcCode::kUnavailable) {
      if (std::optional<ExitStatus> ended = Ended(*target, pid)) fate = " " + Describe(*ended);
    }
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
      out.trace = traces_.End(request.ctxid, {0, "", r.err.text(), out.txid});
      FlushLogs();
      return out;
    }
  }
  out.status = r.response.status();
  out.message = r.response.message();
  out.body = r.response.body();
  out.trace = traces_.End(request.ctxid, {out.status, out.message, "", out.txid});
  FlushLogs();
  return out;
}

code::Err DevNode::Load() {
  code::Result<std::vector<Item>> balances = store_->Records(kBalanceKind);
  if (!balances.ok()) return balances.err();
  balances_.clear();
  for (auto& [account, amount] : *balances) {
    std::optional<code::BigInt> n = code::BigInt::Parse(amount);
    if (!n) return code::Err::New("balance of " + account + " is not a number: " + amount);
    balances_[account] = *n;
  }
  code::Result<std::optional<std::string>> height = store_->Record(kNodeKind, kHeightKey);
  if (!height.ok()) return height.err();
  height_ = 0;
  if (*height && !ParseCount(**height, &height_)) {
    return code::Err::New("the node's height is not a number: " + **height);
  }
  // Transaction numbers only go up, across a revert too (Revert saves the
  // number again): a number names one call's trace and record for good.
  // A state file from before the number was kept starts after its height.
  code::Result<std::optional<std::string>> next = store_->Record(kNodeKind, kNextTxKey);
  if (!next.ok()) return next.err();
  int64_t stored_next = 0;
  if (*next && !ParseCount(**next, &stored_next)) {
    return code::Err::New("the node's next transaction number is not a number: " + **next);
  }
  next_tx_ = std::max({next_tx_, stored_next, height_ + 1});
  code::Result<std::optional<std::string>> last = store_->Record(kNodeKind, kLastBlockKey);
  if (!last.ok()) return last.err();
  last_block_.reset();
  if (*last) {
    code::Result<std::optional<sdk::Block>> block = Ledger(*store_).FindBlock(**last);
    if (!block.ok()) return block.err();
    if (!*block) return code::Err::New("the ledger has no block " + **last);
    last_block_ = std::move(*block);
  }
  return code::Err();
}

code::Err DevNode::CommitCall(const CallInfo& call, const sdk::Response& output, Batch& batch) {
  sync::MutexLock lock(&mu_);
  bool kept = output.status() < code::StatusErrorThreshold;
  if (kept) {
    // balances_ already holds the call's transfers; save where they landed.
    if (auto moved = moved_.find(call.ctxid); moved != moved_.end()) {
      for (const RecordedTransfer& t : moved->second) {
        batch.records[kBalanceKind][t.from] = balances_[t.from].String();
        batch.records[kBalanceKind][t.to] = balances_[t.to].String();
      }
    }
  }
  int64_t height = height_ + 1;
  int64_t serial = next_tx_;
  auto numbered = [](const char* prefix, int64_t n) {
    char text[40];
    std::snprintf(text, sizeof(text), "%s%06lld", prefix, static_cast<long long>(n));
    return std::string(text);
  };
  sdk::Transaction tx;
  tx.set_txid(numbered("tx-", serial));
  tx.set_blockid(numbered("block-", height));
  tx.set_initiator(call.args.initiator());
  for (const auto& a : call.args.auth_require()) tx.add_auth_require(a);
  tx.set_desc(call.contract + "." + call.args.method() + " status " +
              std::to_string(output.status()));
  sdk::Block block;
  block.set_blockid(tx.blockid());
  block.set_height(height);
  block.set_timestamp(static_cast<int64_t>(std::time(nullptr)));
  block.add_txids(tx.txid());
  block.set_tx_count(1);
  block.set_in_trunk(true);
  std::optional<sdk::Block> previous = last_block_;
  if (previous) {
    block.set_pre_hash(previous->blockid());
    previous->set_next_hash(block.blockid());
    Ledger::Put(batch, *previous);
  }
  Ledger::Put(batch, tx);
  Ledger::Put(batch, block);
  batch.records[kNodeKind][kHeightKey] = std::to_string(height);
  batch.records[kNodeKind][kLastBlockKey] = block.blockid();
  batch.records[kNodeKind][kNextTxKey] = std::to_string(serial + 1);
  if (code::Err e = store_->Commit(batch); e.failed()) return e;
  height_ = height;
  next_tx_ = serial + 1;
  last_block_ = block;
  committed_[call.ctxid] = {tx.txid(), kept};
  return code::Err();
}

code::Result<int64_t> DevNode::Snapshot() {
  sync::MutexLock call_lock(&call_mu_);
  return store_->Snapshot();
}

code::Result<bool> DevNode::Revert(int64_t id) {
  sync::MutexLock call_lock(&call_mu_);
  sync::MutexLock lock(&mu_);
  code::Result<bool> reverted = store_->Revert(id);
  if (!reverted.ok() || !*reverted) return reverted;
  // Keeps next_tx_, which is past the reverted store's number.
  if (code::Err e = Load(); e.failed()) return e;
  Batch numbering;
  numbering.records[kNodeKind][kNextTxKey] = std::to_string(next_tx_);
  if (code::Err e = store_->Commit(numbering); e.failed()) return e;
  return true;
}

}  // namespace tarvik::devnode
