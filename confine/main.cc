// tarvik-confine: confines a contract program and execs it in place (the
// process id stays, so a node that found the program's port through
// /proc/PID still does).
//
//   tarvik-confine [options] -- PROGRAM [ARGS...]
//
// The node's port is read from TARVIK_CHAIN_ADDR, the variable the program
// itself reads to reach the node, unless --node-port gives it; the port the
// program serves on from TARVIK_CODE_PORT. docs/confinement.md says what is
// applied and why.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "confine/confinement.h"
#include "confine/launch_args.h"

// Handed on to ApplyAndExec, so the program gets the environment this process was started with.
extern char** environ;

int main(int argc, char** argv) {
  using tarvik::confine::Confinement;
  using tarvik::confine::Policy;

  CLI::App app{
      "Confines a contract program (seccomp, Landlock, rlimits, no_new_privs) and "
      "runs it in place of this process",
      "tarvik-confine"};
  Policy policy;
  // 0 means the option was not given; the range check below starts at 1, so a user cannot pass
  // that value.
  int node_port = 0;
  // Sizes stay text until parsing is done, so that ParseSize can read their K, M or G.
  std::string stack = "1M";
  std::string memory = "0";
  bool verbose = false;
  bool dry_run = false;
  std::vector<std::string> command;
  app.add_option("--node-port", node_port,
                 "The node's Syscall port, the only one the program may connect to "
                 "(default: the port of TARVIK_CHAIN_ADDR)")
      ->check(CLI::Range(1, 65535));
  app.add_option("--max-files", policy.max_files, "Open file descriptors at most")
      ->capture_default_str();
  app.add_option("--stack-size", stack, "Stack of each thread, e.g. 512K, 1M (RLIMIT_STACK)")
      ->capture_default_str();
  app.add_option("--memory-max", memory,
                 "Memory the program may allocate, e.g. 512M, 2G (RLIMIT_DATA); 0 for no cap")
      ->capture_default_str();
  app.add_option("--user", policy.user, "Run as USER[:GROUP] (names or numbers; root only)");
  // allow_extra_args(false) makes each --allow-read take one value; otherwise a vector option
  // would also swallow the words that follow it.
  app.add_option("--allow-read", policy.read,
                 "Another file or directory the program may read (repeatable)")
      ->allow_extra_args(false);
  app.add_flag(
      "--no-landlock", [&](int64_t) { policy.landlock = false; },
      "Leave Landlock out (files and ports not restricted)");
  app.add_flag("--verbose", verbose, "Say what is applied, on standard error, before running");
  app.add_flag("--dry-run", dry_run, "Say what would be applied and exit");
  app.add_option("command", command, "The program and its arguments, after --")->required();
  // On a bad option, and on --help, this macro prints the message and returns from main.
  CLI11_PARSE(app, argc, argv);

  auto fail = [](const std::string& text) {
    std::cerr << "tarvik-confine: " << text << "\n";
    return 2;
  };
  auto stack_bytes = tarvik::confine::ParseSize(stack);
  if (!stack_bytes.ok()) return fail("--stack-size: " + stack_bytes.err().text());
  policy.stack_bytes = *stack_bytes;
  auto memory_bytes = tarvik::confine::ParseSize(memory);
  if (!memory_bytes.ok()) return fail("--memory-max: " + memory_bytes.err().text());
  policy.memory_max = *memory_bytes;
  // The command option is required, so there is a first element; it is both the program to run and
  // its argv[0].
  policy.program = command[0];

  // The environment is consulted only without --node-port, so an explicit port works even when the
  // address variable is unset or unreadable.
  if (node_port == 0) {
    const char* addr = getenv("TARVIK_CHAIN_ADDR");
    if (addr == nullptr || *addr == '\0') {
      return fail("no node port: give --node-port, or set TARVIK_CHAIN_ADDR as the node does");
    }
    auto port = tarvik::confine::NodePortOf(addr);
    if (!port.ok()) return fail(port.err().text());
    node_port = *port;
  }
  policy.node_port = node_port;
  // Unset or empty leaves policy.code_port at its default. Unlike the node's port, a 0 is accepted
  // here, since ParsePort allows it.
  if (const char* code_port = getenv("TARVIK_CODE_PORT"); code_port != nullptr && *code_port) {
    auto port = tarvik::confine::ParsePort(code_port);
    if (!port.ok()) return fail("TARVIK_CODE_PORT: " + port.err().text());
    policy.code_port = *port;
  }

  auto prepared = Confinement::Prepare(policy);
  if (!prepared.ok()) return fail(prepared.err().text());
  std::unique_ptr<Confinement> confinement = std::move(prepared).value();
  if (verbose || dry_run) std::cerr << "tarvik-confine: " << confinement->Summary() << "\n";
  // Comes after Prepare, so a dry run also reports a policy that cannot be prepared, and exits
  // with 2 for it.
  if (dry_run) return 0;

  std::vector<char*> args;
  // The pointers refer to the strings inside `command`, which must not change or go away before
  // the exec. The null after them ends the array, as exec requires.
  for (std::string& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  // A successful exec does not return, so the lines below run only on failure, with `step` naming
  // what failed.
  const char* step = confinement->ApplyAndExec(args.data(), environ);
  // Saved at once, because building the message allocates and may overwrite errno before strerror
  // reads it.
  int err = errno;
  return fail(std::string("cannot confine ") + command[0] + ": " + step + ": " + strerror(err));
}
