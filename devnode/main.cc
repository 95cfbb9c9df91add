// devnode: a local node for contract programs.
//
//   devnode --contract points=./points-contract --fund alice=100 --script demo.devnode
//   devnode --contract points=./points-contract --state node.db      # interactive shell
//   devnode --contract points=./build/points-contract --watch         # restarts on a rebuild
//   devnode --contract points=./points-contract --debug points        # for gdb -p PID
//   devnode new tally [DIR]                                           # a new contract project
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string_view>

#include "devnode/core/debugger.h"
#include "devnode/core/display.h"
#include "devnode/node/dev_node.h"
#include "devnode/shell/shell.h"
#include "devnode/template.h"
#include "pbrpc/framework_logs.h"

namespace {

// The signal that asked devnode to stop (0: none), and the pipe that wakes
// the interactive reader when it arrives. The handler only stores and
// writes, both safe in a handler; the main thread finishes the command in
// progress, stops the programs and closes the state.
std::atomic<int> stop_signal{0};
int wake_pipe[2] = {-1, -1};

// Say so at once: a call in progress may run for a long time (or, under
// --debug or with --call-timeout 0, without end), and devnode waits for it.
void SayFromHandler(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

void OnStopSignal(int sig) {
  // A second signal ends devnode at once; its programs stop by themselves
  // when the pings cease.
  if (stop_signal.exchange(sig) != 0) {
    SayFromHandler(
        "devnode: stopping at once; the programs end by themselves when their pings stop\n");
    ::_exit(128 + sig);
  }
  SayFromHandler(
      "devnode: stopping after the command in progress, if any (a second SIGINT or SIGTERM "
      "stops at once)\n");
  char byte = 1;
  ssize_t ignored = ::write(wake_pipe[1], &byte, 1);
  (void)ignored;
}

// RaiseFileLimit: every connection to the node's port holds a descriptor,
// and the transport stops accepting connections for good once the process
// has run out of them; at the usual soft limit of 1,024, a local process
// holding a thousand connections for a moment would shut the port. The
// hard limit is the process's to take.
void RaiseFileLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

void CatchStopSignals() {
  if (::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// ReadLine: the next line of standard input, or nothing at its end or
// when a stop signal arrives while waiting.
std::optional<std::string> ReadLine() {
  static std::string pending;
  for (;;) {
    if (size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int n = ::poll(fds, wake_pipe[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (stop_signal != 0 || n < 0) return std::nullopt;
    char buffer[4096];
    ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (pending.empty()) return std::nullopt;
      std::string line = std::move(pending);
      pending.clear();
      return line;
    }
    pending.append(buffer, static_cast<size_t>(got));
  }
}

// SplitPair: "name=value" into its parts; false when there is no '='.
bool SplitPair(const std::string& text, std::string& name, std::string& value) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  name = text.substr(0, eq);
  value = text.substr(eq + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Subcommands, before the node's own options.
  if (argc >= 2 && std::string_view(argv[1]) == "new") {
    return tarvik::devnode::NewProjectMain(argc - 1, argv + 1);
  }
  CLI::App app{"devnode: runs contract programs on a local node with embedded state"};
  app.footer(
      "A contract project of your own: devnode new NAME [DIR] writes a contract, its unit test\n"
      "and a devnode script, ready to build (devnode new --help).");
  std::vector<std::string> contracts;
  std::vector<std::string> funds;
  std::vector<std::string> scripts;
  std::vector<std::string> commands;
  tarvik::devnode::DevNodeOptions options;
  bool quiet = false;
  bool json = false;
  bool report = false;
  app.add_option("--contract", contracts, "NAME=PATH of a contract program to start (repeatable)")
      ->required();
  app.add_option("--state", options.state_path,
                 "SQLite file that keeps contract state across runs (default: in memory)");
  app.add_option("--fund", funds, "ACCOUNT=AMOUNT native balance at start (repeatable)");
  app.add_option("--script", scripts, "file of commands to run, then exit (repeatable)");
  app.add_option("-c,--command", commands, "a command to run, then exit (repeatable)");
  app.add_option("--ping-timeout", options.ping_timeout_seconds,
                 "TARVIK_PING_TIMEOUT given to each program, in seconds")
      ->check(CLI::PositiveNumber);
  app.add_option("--node-port", options.node_port,
                 "port of 127.0.0.1 where the node serves Syscall (default: any free port)")
      ->check(CLI::Range(0, 65535));
  int call_timeout_seconds = 60;
  app.add_option("--call-timeout", call_timeout_seconds,
                 "seconds to wait for a call's answer; 0 waits without limit")
      ->check(CLI::NonNegativeNumber);
  bool no_confine = false;
  app.add_flag("--no-confine", no_confine,
               "run the programs unconfined (by default each runs under a seccomp filter, "
               "Landlock and resource limits: see docs/confinement.md)");
  app.add_flag("--watch", options.watch,
               "restart a program whose file changes (a rebuild), state kept, between calls");
  app.add_option("--debug", options.debug,
                 "run contract NAME for a debugger: no ping watchdog, no call time limit; "
                 "prints its pid and the gdb command, and a script waits until a debugger "
                 "attaches")
      ->type_name("NAME");
  app.add_flag("-q,--quiet", quiet, "do not echo script lines");
  app.add_flag("--report", report,
               "after the scripts and commands, print the cost of each contract method");
  app.add_flag("--json", json,
               "write each command's result as one JSON object per line on standard output");
  std::string check_spec;
  CLI::Option* check = app.add_option(
      "--check-determinism", check_spec,
      "run each call again in a fresh twin of its program (another TZ, LC_ALL, CPU, clock and "
      "environment; the state as before the call) and compare: a call whose state changes "
      "differ fails, one whose read/write sets differ warns. =every:N checks every Nth call, "
      "=share:P a random share P (0<P<=1) with a printed seed, =share:P:SEED repeats a draw");
  check->expected(0, 1);
  CLI11_PARSE(app, argc, argv);
  if (check->count() > 0) {
    auto sampling = tarvik::devnode::CheckSampling::Parse(check_spec, std::random_device{}());
    if (!sampling.ok()) {
      std::cerr << "devnode: " << sampling.err().text() << "\n";
      return 2;
    }
    options.check_determinism = *sampling;
  }

  options.call_timeout = std::chrono::seconds(call_timeout_seconds);
  options.confine = !no_confine;
  // gRPC's own diagnostics would interleave with the transcript.
  tarvik::pbrpc::QuietFrameworkLogs();
  for (const std::string& c : contracts) {
    tarvik::devnode::ContractProgram entry;
    if (!SplitPair(c, entry.name, entry.path)) {
      std::cerr << "devnode: --contract wants NAME=PATH, got \"" << c << "\"\n";
      return 2;
    }
    options.contracts.push_back(entry);
  }
  for (const std::string& f : funds) {
    std::string account, amount;
    std::optional<tarvik::code::BigInt> n;
    if (!SplitPair(f, account, amount) || !(n = tarvik::code::BigInt::Parse(amount))) {
      std::cerr << "devnode: --fund wants ACCOUNT=AMOUNT with a base-10 amount, got \"" << f
                << "\"\n";
      return 2;
    }
    options.funds[account] = *n;
  }
  std::vector<std::ifstream> files;
  for (const std::string& s : scripts) {
    files.emplace_back(s, std::ios::binary);
    if (!files.back()) {
      std::cerr << "devnode: cannot read script " << s << "\n";
      return 2;
    }
  }
  // A pipe to a reader that went away must not end devnode without
  // stopping its programs.
  std::signal(SIGPIPE, SIG_IGN);
  // Neither must Ctrl-C or a kill: the programs are stopped and the state
  // file closed first (exit status 130 after SIGINT, 143 after SIGTERM).
  CatchStopSignals();
  RaiseFileLimit();

  auto started = tarvik::devnode::DevNode::Start(options, std::cerr);
  if (!started.ok()) {
    std::cerr << "devnode: " << started.err().text() << "\n";
    return stop_signal != 0 ? 128 + stop_signal : 1;
  }
  // Summaries go where they cannot be mistaken for a JSON line.
  std::ostream& note = json ? std::cerr : std::cout;
  tarvik::devnode::Shell shell(**started, std::cout, json);
  shell.SetStopCheck([] { return stop_signal != 0; });
  bool ok = true;
  if (!options.debug.empty() && (!scripts.empty() || !commands.empty())) {
    // The script's calls wait for the debugger, so that a breakpoint set
    // before it continues the program is hit.
    pid_t pid = (*started)->ProgramPid(options.debug);
    std::cerr << "devnode: the script waits until a debugger attaches to " << options.debug
              << " (gdb -p " << pid << ")\n";
    if (!tarvik::devnode::WaitForTracer(pid, [] { return stop_signal != 0; }) && stop_signal == 0) {
      std::cerr << "devnode: " << options.debug << " ended before a debugger attached\n";
    }
  }
  if (!scripts.empty() || !commands.empty()) {
    for (size_t i = 0; i < files.size() && !shell.quit() && stop_signal == 0; ++i) {
      ok = shell.RunScript(files[i], scripts[i], !quiet) && ok;
    }
    // A failing --command is named by its place among them, as a script
    // line by its number.
    for (size_t i = 0; i < commands.size(); ++i) {
      if (shell.quit() || stop_signal != 0) break;
      if (!quiet && !json) std::cout << "> " << tarvik::devnode::ShowAsWritten(commands[i]) << "\n";
      ok = shell.Execute(commands[i], "--command " + std::to_string(i + 1)) && ok;
    }
    if (report && stop_signal == 0) ok = shell.Execute("report", "--report") && ok;
    if (std::string checks = shell.CheckSummary(); !checks.empty()) {
      note << "devnode: " << checks << "\n";
    }
    if (stop_signal != 0) {
      // Reported below.
    } else if (shell.failures() > 0) {
      note << "devnode: done; " << shell.failures() << " command(s) failed\n";
    } else {
      note << "devnode: done; every command ran as expected\n";
    }
  } else {
    shell.Interactive(ReadLine);
  }
  std::cout.flush();
  if (int sig = stop_signal; sig != 0) {
    std::cerr << "devnode: " << ::strsignal(sig) << "; stopping the programs\n";
    started->reset();
    return 128 + sig;
  }
  started->reset();  // stops the programs
  return ok ? 0 : 1;
}
