// contract_process_bench: what a contract program costs a node, measured
// from outside the process, next to a bare gRPC program of the same call
// shape measured in the same run: bench/bare_native_code.cc (gRPC's
// synchronous API), bench/bare_native_code_callback.cc (its callback API,
// no thread of its own) and, where the build found Go, the same program in
// Go (bench/go/).
//
// The node core (NodeService served by NodeServer) drives each program as a
// node does: calls go through the Invoker, which runs the calls of one
// program one at a time, in arrival order, however many callers there are.
// For each of the two contracts it runs the contract program and a bare twin
// whose Call makes as many system calls (GetCallArgs, k x GetObject of the
// contract's own state entry, SetOutput), and prints, per program:
//
//   start-up   spawn to the first answered Ping (median of the starts)
//   ping       one NativeCode.Ping round trip (median)
//   ratio      call p50 / ((1 + system calls) x ping p50), at 1 caller: how
//              many round trips a call costs; 1.0 is the transport alone
//   per caller count (1, 4, 16): calls/s, latency p50 and p99, CPU time of
//              the program per call (utime + stime of /proc/PID/stat)
//   VmHWM      peak resident set size (/proc/PID/status), after all rounds
//   threads    most threads seen (/proc/PID/status, sampled during calls)
//
// Rounds interleave the programs (contract, its twin, the other contract,
// its twin) so that the machine's other load falls on all alike; figures
// are the medians over the rounds, the ratios of each round are printed
// too. Each contract also runs confined as devnode runs it (the confinement
// prepared once and applied in the forked child before exec: the launcher's
// defaults without the launcher's own exec), and its figures are set against
// the unconfined program's of the same run: start-up difference, calls/s and
// CPU per call ratios; `--confine launcher` runs the confined ones through
// tarvik-confine instead, as a node we do not ship would. Two more bare
// programs isolate what the contracts add on top of gRPC: the synchronous
// one with one lock held through each call (the contracts hold their
// object's lock so), and the callback one with the server limits the
// contracts set against hostile traffic, each set against the same program
// without it. Options: --rounds N
// (3), --calls N (calls per batch, 1500),
// --starts N (start-ups per program, 15), --callers queued|parallel (queued:
// the node's invoker hands a program one call at a time, as devnode does;
// parallel: the callers' calls reach the program side by side).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "devnode/core/child_process.h"
#include "devnode/core/local_program.h"
#include "devnode/core/native_code_client.h"
#include "devnode/node/invoker.h"
#include "devnode/node/node_server.h"
#include "devnode/node/node_service.h"
#include "sync/mutex.h"

namespace tarvik::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::pair<std::string, std::string>>;

constexpr int kCallerCounts[] = {1, 4, 16};
constexpr char kHash[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "contract_process_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- /proc readings of a program

// CpuTicks: utime + stime of the process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; the fields after it are counted from
  // its closing parenthesis: state is field 3, utime 14, stime 15.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// StatusField: a number of /proc/PID/status ("VmHWM" in kB, "Threads").
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return 0;
}

// ---- start-up

// AcceptsConnections: whether something listens on 127.0.0.1:`port`.
bool AcceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// kInPlace: a Subject's `confine` when it runs confined as devnode runs it.
constexpr const char* kInPlace = "in place";

// StartUp: spawns `path` and answers the time until its first answered
// Ping. The port is probed with plain connects 0.1 ms apart (cheap, so the
// probing takes little of the CPU the program starts on); once it accepts,
// a fresh client pings (a client that had been refused would back off).
// With `confine` set, the program runs through that launcher.
// With kInPlace, confined as devnode confines (prepared before the clock
// starts, as devnode prepares once per program).
double StartUp(const std::string& path, const std::string& confine, const std::string& chain_addr,
               const std::map<std::string, std::string>& env) {
  int port = devnode::FreePort();
  std::unique_ptr<confine::Confinement> in_place;
  if (confine == kInPlace) {
    confine::Policy policy;
    policy.program = path;
    policy.node_port = std::stoi(chain_addr.substr(chain_addr.rfind(':') + 1));
    policy.code_port = port;
    auto prepared = confine::Confinement::Prepare(policy);
    if (!prepared.ok()) Fail("confine " + path + ": " + prepared.err().text());
    in_place = std::move(prepared).value();
  }
  bool launcher = !confine.empty() && in_place == nullptr;
  Clock::time_point start = Clock::now();
  std::map<std::string, std::string> all = env;
  all["TARVIK_CHAIN_ADDR"] = chain_addr;
  all["TARVIK_CODE_PORT"] = std::to_string(port);
  auto child = devnode::ChildProcess::Start(
      launcher ? confine : path, all,
      launcher ? std::vector<std::string>{"--", path} : std::vector<std::string>{}, in_place.get());
  if (!child.ok()) Fail("start " + path + ": " + child.err().text());
  for (;;) {
    if (Clock::now() - start > 10s) Fail(path + " does not answer Ping");
    if ((*child)->Wait(0ms)) Fail(path + " ended: " + (*child)->StderrText());
    if (!AcceptsConnections(port)) {
      std::this_thread::sleep_for(100us);
      continue;
    }
    devnode::NativeCodeClient client(port);
    if (client.Ping().ok()) break;
  }
  double ms = Ms(Clock::now() - start);
  (*child)->Signal(SIGTERM);
  (*child)->Wait(10s);
  return ms;
}

// ---- programs under load

struct Batch {
  double calls_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double cpu_ms_per_call = 0;
};

struct Figures {
  std::vector<double> startup_ms;
  std::vector<double> ping_ms;           // per round
  std::vector<double> ratio;             // per round
  std::map<int, std::vector<Batch>> by;  // callers -> per round
  long hwm_kb = 0;
  long idle_kb = 0;
  long max_threads = 0;
  long idle_threads = 0;
  size_t syscalls = 0;
};

class Subject {
 public:
  Subject(std::string name, std::string path, std::string contract, std::string method, Args args)
      : name_(std::move(name)),
        path_(std::move(path)),
        contract_(std::move(contract)),
        method_(std::move(method)),
        args_(std::move(args)) {}

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  // confine: the launcher the program runs through (empty: none; kInPlace:
  // the confinement applied in the forked child, as devnode does).
  const std::string& confine() const { return confine_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  void set_confine(std::string launcher) { confine_ = std::move(launcher); }
  // set_env: variables the program is started with, beside the node's.
  void set_env(std::map<std::string, std::string> env) { env_ = std::move(env); }
  Figures& figures() { return figures_; }
  pid_t pid() const { return program_.child->pid(); }
  int port() const { return program_.port; }

  void Start(const std::string& chain_addr) {
    if (confine_ == kInPlace) return StartInPlace(chain_addr);
    if (!confine_.empty()) return StartConfined(chain_addr);
    auto started = devnode::StartProgram(path_, chain_addr, env_);
    if (!started.ok()) Fail(name_ + ": " + started.err().text());
    program_ = std::move(started).value();
  }
  // StartInPlace: confined as devnode confines (prepared once per program,
  // as devnode does; the preparation is not timed).
  void StartInPlace(const std::string& chain_addr) {
    if (confinement_ == nullptr) {
      auto prepared = devnode::PrepareConfinement(path_, chain_addr);
      if (!prepared.ok()) Fail(name_ + ": " + prepared.err().text());
      confinement_ = std::move(prepared).value();
    }
    auto started =
        devnode::StartProgram(path_, chain_addr, {}, std::chrono::seconds(10), confinement_.get());
    if (!started.ok()) Fail(name_ + ": " + started.err().text());
    program_ = std::move(started).value();
  }
  // StartConfined: as StartProgram, through the launcher (exec in place, so
  // the port is found at the spawned process id).
  void StartConfined(const std::string& chain_addr) {
    auto child = devnode::ChildProcess::Start(
        confine_, {{"TARVIK_CHAIN_ADDR", chain_addr}, {"TARVIK_CODE_PORT", "0"}}, {"--", path_});
    if (!child.ok()) Fail(name_ + ": " + child.err().text());
    Clock::time_point start = Clock::now();
    while (Clock::now() - start < 10s) {
      for (int port : devnode::ListeningPorts((*child)->pid())) {
        if (devnode::NativeCodeClient(port).Ping().ok()) {
          program_ =
              devnode::StartedProgram{std::move(child).value(), port, devnode::StampOf(path_)};
          return;
        }
      }
      if ((*child)->Wait(5ms)) Fail(name_ + " ended: " + (*child)->StderrText());
    }
    Fail(name_ + " does not answer Ping");
  }
  void Stop() {
    if (program_.child == nullptr) return;
    program_.child->Signal(SIGTERM);
    program_.child->Wait(10s);
  }

  devnode::InvokeResult Invoke(devnode::Invoker& invoker, const std::string& method,
                               const Args& args,
                               devnode::Invoker::Turn turn = devnode::Invoker::Turn::kQueued) {
    devnode::InvokeRequest request;
    request.method = method;
    request.args = args;
    request.initiator = "alice";
    return invoker.Invoke({program_.port, contract_}, request, turn);
  }
  devnode::InvokeResult Call(devnode::Invoker& invoker,
                             devnode::Invoker::Turn turn = devnode::Invoker::Turn::kQueued) {
    return Invoke(invoker, method_, args_, turn);
  }

  void set_args(Args args) { args_ = std::move(args); }

 private:
  std::string name_;
  std::string path_;
  std::string confine_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<confine::Confinement> confinement_;  // kInPlace: prepared at the first start
  std::string contract_;
  std::string method_;
  Args args_;
  devnode::StartedProgram program_;
  Figures figures_;
};

std::string Check(const devnode::InvokeResult& r) {
  if (r.err.failed()) return r.err.text();
  if (r.response.status() != 200) {
    return "status " + std::to_string(r.response.status()) + ": " + r.response.message();
  }
  return "";
}

// ThreadWatch: samples the thread count of a program while a batch runs.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid)
      : thread_([this, pid] {
          sync::MutexLock lock(&mu_);
          while (!stop_) {
            lock.Unlock();
            long n = StatusField(pid, "Threads");
            lock.Lock();
            most_ = std::max(most_, n);
            const auto deadline = Clock::now() + 1ms;
            while (!stop_ && stopped_.WaitUntil(&mu_, deadline)) {
            }
          }
        }) {}
  long Stop() {
    {
      sync::MutexLock lock(&mu_);
      stop_ = true;
    }
    stopped_.SignalAll();
    thread_.join();
    sync::MutexLock lock(&mu_);
    return most_;
  }

 private:
  sync::Mutex mu_;
  sync::CondVar stopped_;
  bool stop_ TARVIK_GUARDED_BY(mu_) = false;
  long most_ TARVIK_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

// RunBatch: `calls` calls from `callers` threads. Queued, the node's
// invoker hands the program one call at a time, as devnode does; with
// `parallel`, each caller's call reaches the program at once, as a node that
// runs calls of one contract side by side would send them.
Batch RunBatch(Subject& s, devnode::Invoker& invoker, int callers, int calls, bool parallel) {
  const auto turn = parallel ? devnode::Invoker::Turn::kNested : devnode::Invoker::Turn::kQueued;
  std::vector<std::vector<double>> latencies(callers);
  std::atomic<bool> failed{false};
  std::string failure;
  sync::Mutex failure_mu;
  ThreadWatch watch(s.pid());
  long ticks_before = CpuTicks(s.pid());
  Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&, c] {
      int mine = calls / callers + (c < calls % callers ? 1 : 0);
      latencies[c].reserve(mine);
      for (int i = 0; i < mine && !failed; ++i) {
        Clock::time_point t0 = Clock::now();
        devnode::InvokeResult r = s.Call(invoker, turn);
        latencies[c].push_back(Ms(Clock::now() - t0));
        if (std::string e = Check(r); !e.empty()) {
          sync::MutexLock lock(&failure_mu);
          failure = e;
          failed = true;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double wall_ms = Ms(Clock::now() - start);
  long ticks = CpuTicks(s.pid()) - ticks_before;
  s.figures().max_threads = std::max(s.figures().max_threads, watch.Stop());
  if (failed) Fail(s.name() + ": " + failure);

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Batch b;
  b.calls_per_s = static_cast<double>(all.size()) / (wall_ms / 1000);
  b.p50_ms = Median(all);
  b.p99_ms = Percentile(all, 0.99);
  b.cpu_ms_per_call = static_cast<double>(ticks) * 1000.0 /
                      static_cast<double>(sysconf(_SC_CLK_TCK)) / static_cast<double>(all.size());
  return b;
}

double PingP50(Subject& s, int pings) {
  devnode::NativeCodeClient client(s.port());
  std::vector<double> ms;
  for (int i = 0; i < pings; ++i) {
    Clock::time_point t0 = Clock::now();
    if (code::Err e = client.Ping(); e.failed()) Fail(s.name() + ": ping: " + e.text());
    ms.push_back(Ms(Clock::now() - t0));
  }
  return Median(ms);
}

// Pinger: pings every program twice a second, as a node does, so that they
// keep serving (their ping timeout is 3 s).
class Pinger {
 public:
  explicit Pinger(const std::vector<Subject*>& subjects) {
    for (Subject* s : subjects)
      clients_.push_back(std::make_unique<devnode::NativeCodeClient>(s->port()));
    thread_ = std::thread([this] {
      sync::MutexLock lock(&mu_);
      for (;;) {
        const auto deadline = Clock::now() + 500ms;
        while (!stop_ && stopped_.WaitUntil(&mu_, deadline)) {
        }
        if (stop_) return;
        for (auto& c : clients_) c->Ping().IgnoreError();
      }
    });
  }
  ~Pinger() {
    {
      sync::MutexLock lock(&mu_);
      stop_ = true;
    }
    stopped_.SignalAll();
    thread_.join();
  }

 private:
  std::vector<std::unique_ptr<devnode::NativeCodeClient>> clients_;
  sync::Mutex mu_;
  sync::CondVar stopped_;
  bool stop_ TARVIK_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

void PrintFigures(std::vector<Subject*>& subjects) {
  std::printf("\n%-22s %9s %8s %7s %9s %9s %8s %8s\n", "program", "start ms", "ping ms", "ratio",
              "idle kB", "VmHWM kB", "threads", "idle thr");
  for (Subject* s : subjects) {
    Figures& f = s->figures();
    std::printf("%-22s %9.1f %8.3f %7.3f %9ld %9ld %8ld %8ld\n", s->name().c_str(),
                Median(f.startup_ms), Median(f.ping_ms), Median(f.ratio), f.idle_kb, f.hwm_kb,
                f.max_threads, f.idle_threads);
  }
  // CPU us/RPC: the program's CPU per RPC it serves (the Call) or makes
  // (its system calls), the measure that sets programs of different call
  // shapes side by side.
  std::printf("\n%-22s %7s %9s %8s %8s %11s %10s\n", "program", "callers", "calls/s", "p50 ms",
              "p99 ms", "CPU ms/call", "CPU us/RPC");
  for (Subject* s : subjects) {
    for (int callers : kCallerCounts) {
      std::vector<double> rate, p50, p99, cpu;
      for (const Batch& b : s->figures().by[callers]) {
        rate.push_back(b.calls_per_s);
        p50.push_back(b.p50_ms);
        p99.push_back(b.p99_ms);
        cpu.push_back(b.cpu_ms_per_call);
      }
      std::printf("%-22s %7d %9.0f %8.3f %8.3f %11.3f %10.0f\n", s->name().c_str(), callers,
                  Median(rate), Median(p50), Median(p99), Median(cpu),
                  Median(cpu) * 1000 / static_cast<double>(1 + s->figures().syscalls));
    }
  }
  std::printf("\nunder contention (medians): calls/s at 16 / at 1, CPU per call at 16 / at 1\n");
  for (Subject* s : subjects) {
    auto median_of = [&](int callers, double Batch::*field) {
      std::vector<double> v;
      for (const Batch& b : s->figures().by[callers]) v.push_back(b.*field);
      return Median(v);
    };
    std::printf("%-22s %6.2f %6.2f\n", s->name().c_str(),
                median_of(16, &Batch::calls_per_s) / median_of(1, &Batch::calls_per_s),
                median_of(16, &Batch::cpu_ms_per_call) / median_of(1, &Batch::cpu_ms_per_call));
  }
}

// PrintCost: each program against the same program without what it adds
// (confinement, the server limits), from the medians of this run, under
// `title`.
void PrintCost(const char* title, const std::vector<std::pair<Subject*, Subject*>>& pairs) {
  std::printf("\n%s\n", title);
  std::printf("%-22s %13s %7s %15s %15s\n", "program", "start-up +ms", "callers", "calls/s ratio",
              "CPU/call ratio");
  for (auto [with, without] : pairs) {
    double startup = Median(with->figures().startup_ms) - Median(without->figures().startup_ms);
    for (int callers : kCallerCounts) {
      auto median_of = [&](Subject* s, double Batch::*field) {
        std::vector<double> v;
        for (const Batch& b : s->figures().by[callers]) v.push_back(b.*field);
        return Median(v);
      };
      std::printf(
          "%-22s %13.2f %7d %15.3f %15.3f\n", with->name().c_str(), startup, callers,
          median_of(with, &Batch::calls_per_s) / median_of(without, &Batch::calls_per_s),
          median_of(with, &Batch::cpu_ms_per_call) / median_of(without, &Batch::cpu_ms_per_call));
    }
  }
}

// Other builds of the two programs to measure beside this build's, in the
// same run (say, the build before a change): empty when not given.
struct Against {
  std::string points;
  std::string certificate;
};

int Run(int rounds, int calls, int starts, const Against& against, bool launcher, bool parallel) {
  devnode::NodeService node;
  node.SetRecording(false);
  devnode::NodeServer server(node);
  if (code::Err e = server.Start(); e.failed()) Fail("node server: " + e.text());
  const std::string chain = server.address();

  // What each contract is called with, and how its state is made first.
  const Args cert_call = {{"owner", "alice"}, {"filehash", kHash}};
  const Args cert_save = {{"owner", "alice"}, {"filehash", kHash}, {"timestamp", "1"}};
  const Args points_call = {{"action", "transfer"}, {"to", "bob"}, {"amount", "1"}};
  const Args points_init = {{"initSupply", "1000000000000000000000000000000"}};

  Subject cert("certificate query", CERTIFICATE_CONTRACT_PATH, "cert", "query", cert_call);
  Subject cert_bare("bare, certificate shape", BARE_NATIVE_CODE_PATH, "cert", "bare", {});
  // The same with one lock held through each call, as the contracts hold
  // their object's: what serving one call at a time costs, apart from the
  // runtime.
  Subject cert_serial("bare, one at a time", BARE_NATIVE_CODE_PATH, "cert", "bare", {});
  cert_serial.set_env({{"TARVIK_BARE_ONE_AT_A_TIME", "1"}});
  Subject cert_callback("bare callback, cert", BARE_NATIVE_CODE_CALLBACK_PATH, "cert", "bare", {});
  // The same program with the server limits the contracts set against
  // hostile local traffic: what those limits cost, beside it.
  Subject cert_limits("bare callback, limits", BARE_NATIVE_CODE_CALLBACK_PATH, "cert", "bare", {});
  cert_limits.set_env({{"TARVIK_BARE_LIMITS", "1"}});
  Subject points("points transfer", POINTS_CONTRACT_PATH, "points", "invoke", points_call);
  Subject points_bare("bare, points shape", BARE_NATIVE_CODE_PATH, "points", "bare", {});
  Subject points_callback("bare callback, points", BARE_NATIVE_CODE_CALLBACK_PATH, "points", "bare",
                          {});
  Subject cert_confined("certificate, confined", CERTIFICATE_CONTRACT_PATH, "cert-confined",
                        "query", cert_call);
  Subject points_confined("points, confined", POINTS_CONTRACT_PATH, "points-confined", "invoke",
                          points_call);
  cert_confined.set_confine(launcher ? CONFINE_PATH : kInPlace);
  points_confined.set_confine(launcher ? CONFINE_PATH : kInPlace);
  std::vector<Subject*> subjects = {&cert,          &cert_confined,  &cert_bare, &cert_serial,
                                    &cert_callback, &cert_limits,    &points,    &points_confined,
                                    &points_bare,   &points_callback};
  // The Go twin, where the build made one: the same bare program in Go.
  std::unique_ptr<Subject> cert_go;
  std::unique_ptr<Subject> points_go;
  if (std::string go = BARE_NATIVE_CODE_GO_PATH; !go.empty()) {
    cert_go = std::make_unique<Subject>("bare Go, certificate", go, "cert", "bare", Args{});
    points_go = std::make_unique<Subject>("bare Go, points", go, "points", "bare", Args{});
    subjects.insert(subjects.begin() + 6, cert_go.get());
    subjects.push_back(points_go.get());
  } else {
    std::printf(
        "no Go twin: this build found no Go toolchain (install golang-go "
        "golang-google-grpc-dev protoc-gen-go protoc-gen-go-grpc and configure again)\n");
  }
  // The other build's programs, each in a state space of its own.
  std::unique_ptr<Subject> cert_against;
  std::unique_ptr<Subject> points_against;
  if (!against.certificate.empty()) {
    cert_against = std::make_unique<Subject>("certificate, other build", against.certificate,
                                             "cert-other", "query", cert_call);
    subjects.insert(subjects.begin() + 1, cert_against.get());
  }
  if (!against.points.empty()) {
    points_against = std::make_unique<Subject>("points, other build", against.points,
                                               "points-other", "invoke", points_call);
    subjects.push_back(points_against.get());
  }

  // Start-up, interleaved, with nothing else of this benchmark running.
  std::printf("start-up: %d starts of each program\n", starts);
  for (int i = 0; i < starts; ++i) {
    for (Subject* s : subjects) {
      // The twins of the points shape are the same programs as the
      // certificate shape's.
      if (s == &points_bare || s == &points_callback || s == points_go.get()) continue;
      s->figures().startup_ms.push_back(StartUp(s->path(), s->confine(), chain, s->env()));
    }
  }
  points_bare.figures().startup_ms = cert_bare.figures().startup_ms;
  points_callback.figures().startup_ms = cert_callback.figures().startup_ms;
  if (points_go != nullptr) points_go->figures().startup_ms = cert_go->figures().startup_ms;

  for (Subject* s : subjects) s->Start(chain);
  devnode::Invoker invoker(node);
  Pinger pinger(subjects);

  // Each contract's state, then its twin's shape: as many GetObject calls
  // of the contract's own state entry as the contract makes system calls
  // between GetCallArgs and SetOutput.
  struct Setup {
    Subject* subject;
    const char* method;
    const Args* args;
  };
  for (const Setup& setup :
       {Setup{&cert, "save", &cert_save}, Setup{cert_against.get(), "save", &cert_save},
        Setup{&cert_confined, "save", &cert_save}, Setup{&points, "initialize", &points_init},
        Setup{points_against.get(), "initialize", &points_init},
        Setup{&points_confined, "initialize", &points_init}}) {
    if (setup.subject == nullptr) continue;
    if (std::string e = Check(setup.subject->Invoke(invoker, setup.method, *setup.args));
        !e.empty()) {
      Fail(setup.subject->name() + " " + setup.method + ": " + e);
    }
  }
  for (auto [contract, twin, callback_twin, go_twin] :
       {std::tuple{&cert, &cert_bare, &cert_callback, cert_go.get()},
        std::tuple{&points, &points_bare, &points_callback, points_go.get()}}) {
    devnode::InvokeResult probe = contract->Call(invoker);
    if (std::string e = Check(probe); !e.empty()) Fail(contract->name() + ": " + e);
    std::string space = contract == &cert ? "cert" : "points";
    std::vector<devnode::Item> items = node.state().Range(space, "", "", 1).value();
    if (items.empty()) Fail(contract->name() + ": no state entry to read");
    contract->figures().syscalls = probe.syscalls;
    Subject* serial_twin = contract == &cert ? &cert_serial : nullptr;
    Subject* limits_twin = contract == &cert ? &cert_limits : nullptr;
    for (Subject* t : {twin, serial_twin, callback_twin, limits_twin, go_twin}) {
      if (t == nullptr) continue;
      t->figures().syscalls = probe.syscalls;
      t->set_args({{"gets", std::to_string(probe.syscalls - 2)}, {"key", items[0].first}});
      if (std::string e = Check(t->Call(invoker)); !e.empty()) Fail(t->name() + ": " + e);
    }
  }
  for (Subject* other :
       {cert_against.get(), points_against.get(), &cert_confined, &points_confined}) {
    if (other != nullptr) {
      bool is_cert = other == cert_against.get() || other == &cert_confined;
      other->figures().syscalls = (is_cert ? cert : points).figures().syscalls;
    }
  }
  for (Subject* s : subjects) {
    s->figures().idle_kb = StatusField(s->pid(), "VmRSS");
    s->figures().idle_threads = StatusField(s->pid(), "Threads");
  }

  for (int round = 0; round < rounds; ++round) {
    std::printf("round %d:", round + 1);
    for (Subject* s : subjects) s->figures().ping_ms.push_back(PingP50(*s, calls));
    for (int callers : kCallerCounts) {
      for (Subject* s : subjects)
        s->figures().by[callers].push_back(RunBatch(*s, invoker, callers, calls, parallel));
    }
    for (Subject* s : subjects) {
      Figures& f = s->figures();
      double r = f.by[1].back().p50_ms / (static_cast<double>(1 + f.syscalls) * f.ping_ms.back());
      f.ratio.push_back(r);
      std::printf("  %s %.3f;", s->name().c_str(), r);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  for (Subject* s : subjects) s->figures().hwm_kb = StatusField(s->pid(), "VmHWM");

  std::printf("\nsystem calls a call: certificate %zu, points %zu\n", cert.figures().syscalls,
              points.figures().syscalls);
  PrintFigures(subjects);
  PrintCost(
      "confined against unconfined (medians of this run; goals: start-up +1 ms at most, "
      "CPU per call +2 % at most, calls/s within 2 %)",
      {{&cert_confined, &cert}, {&points_confined, &points}});
  PrintCost("the server limits on against off, the same bare program (medians of this run)",
            {{&cert_limits, &cert_callback}});
  for (Subject* s : subjects) s->Stop();
  server.Stop();
  return 0;
}

}  // namespace
}  // namespace tarvik::bench

int main(int argc, char** argv) {
  const char* usage =
      "usage: %s [--rounds N] [--calls N] [--starts N] [--against-points PATH] "
      "[--against-certificate PATH] [--confine in-place|launcher] [--callers queued|parallel]\n";
  int rounds = 3;
  int calls = 1500;
  int starts = 15;
  tarvik::bench::Against against;
  bool launcher = false;
  bool parallel = false;
  if (argc % 2 == 0) {
    std::fprintf(stderr, usage, argv[0]);
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string text = argv[i + 1];
    int value = std::atoi(text.c_str());
    if (flag == "--confine" && (text == "in-place" || text == "launcher")) {
      launcher = text == "launcher";
    } else if (flag == "--callers" && (text == "queued" || text == "parallel")) {
      parallel = text == "parallel";
    } else if (flag == "--against-points") {
      against.points = text;
    } else if (flag == "--against-certificate") {
      against.certificate = text;
    } else if (value > 0 && flag == "--rounds") {
      rounds = value;
    } else if (value > 0 && flag == "--calls") {
      calls = value;
    } else if (value > 0 && flag == "--starts") {
      starts = value;
    } else {
      std::fprintf(stderr, usage, argv[0]);
      return 2;
    }
  }
  return tarvik::bench::Run(rounds, calls, starts, against, launcher, parallel);
}
