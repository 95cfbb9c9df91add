// devnode: a local node for contract programs.
//
//   devnode --contract points=./points-contract --fund alice=100 --script demo.devnode
//   devnode --contract points=./points-contract --state node.db      # interactive shell
//   devnode new tally [DIR]                                           # a new contract project
#include <CLI/CLI.hpp>
#include <csignal>
#include <fstream>
#include <iostream>
#include <string_view>

#include "devnode/dev_node.h"
#include "devnode/shell.h"
#include "devnode/template.h"
#include "driver/native/framework_logs.h"

namespace {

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
  std::vector<std::string> contracts;
  std::vector<std::string> funds;
  std::vector<std::string> scripts;
  std::vector<std::string> commands;
  tarvik::devnode::DevNodeOptions options;
  bool quiet = false;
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
  app.add_flag("-q,--quiet", quiet, "do not echo script lines");
  CLI11_PARSE(app, argc, argv);

  options.call_timeout = std::chrono::seconds(call_timeout_seconds);
  // gRPC's own diagnostics would interleave with the transcript.
  tarvik::driver::native::QuietFrameworkLogs();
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

  auto started = tarvik::devnode::DevNode::Start(options, std::cerr);
  if (!started.node) {
    std::cerr << "devnode: " << started.error << "\n";
    return 1;
  }
  tarvik::devnode::Shell shell(*started.node, std::cout);
  bool ok = true;
  if (!scripts.empty() || !commands.empty()) {
    for (size_t i = 0; i < files.size() && !shell.quit(); ++i) {
      ok = shell.RunScript(files[i], scripts[i], !quiet) && ok;
    }
    for (const std::string& c : commands) {
      if (shell.quit()) break;
      if (!quiet) std::cout << "> " << c << "\n";
      ok = shell.Execute(c, "--command") && ok;
    }
    if (shell.failures() > 0) {
      std::cout << "devnode: done; " << shell.failures() << " command(s) failed\n";
    } else {
      std::cout << "devnode: done; every command ran as expected\n";
    }
  } else {
    shell.Interactive(std::cin);
  }
  started.node.reset();  // stops the programs
  return ok ? 0 : 1;
}
