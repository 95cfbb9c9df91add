// Confinement: what a contract program may do, set up in the parent and
// applied by the process that then becomes the program (exec in place: the
// process id stays, and the limits bind the loader and static initialisers
// too).
//
// A node that spawns programs itself (devnode) prepares once per program
// and applies it in the child it forks, between fork and exec:
//
//   Policy p;
//   p.program = path;           // what the child execs
//   p.node_port = node_port;    // the node's Syscall port
//   p.code_port = 0;            // the child's TARVIK_CODE_PORT
//   auto c = Confinement::Prepare(p);  // allocates: before fork
//   if (!c.ok()) ... c.err().text() says what is wrong and what to do ...
//   log((*c)->Summary());              // one line: what is applied
//   pid_t pid = fork();
//   if (pid == 0) {
//     // async-signal-safe from here: dup2 the standard streams, then
//     const char* step = (*c)->ApplyAndExec(argv, envp);
//     write(2, step, strlen(step));  // the step; errno says why
//     _exit(127);
//   }
//
// ApplyAndExec execs `p.program` itself (argv[0] is only its name); argv
// and envp must be built before fork. Nothing allocates after fork, so a
// node with threads may fork. ApplyAndExec writes nothing outside its own
// stack (and errno), so the child may also share the parent's memory until
// its exec (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does, which
// spares copying the parent's page tables). The same Confinement serves any
// number of children; keep it alive while they are started.
//
// Applied, in order: the resource limits (no core file, the descriptor cap,
// the stack size every thread's stack takes, optionally a memory cap), the
// user and group (when asked, as root), no_new_privs, Landlock where the
// kernel has it, then the seccomp filter, and exec. Prepare fails, saying
// why, when the policy is unusable.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "confine/landlock.h"
#include "tarvik/err.h"

namespace tarvik::confine {

struct Policy {
  // The program to run: an ELF executable.
  std::string program;
  // The node's Syscall port, the only TCP port the program connects to, and
  // the port it serves NativeCode on (0: an ephemeral port).
  int node_port = 0;
  int code_port = 0;
  // Open descriptors at most (RLIMIT_NOFILE, soft and hard).
  uint64_t max_files = 256;
  // The stack of the main thread and, through glibc, of every thread the
  // program starts (RLIMIT_STACK).
  uint64_t stack_bytes = 1 << 20;
  // Memory a program may allocate (RLIMIT_DATA: heap, thread stacks and
  // other private writable mappings); 0 for no cap.
  uint64_t memory_max = 0;
  // Run as this user (a name or a number, optionally ":group"); empty for
  // the caller's. Only root can switch.
  std::string user;
  // More files or directories the program may read.
  std::vector<std::string> read;
  // Apply Landlock when the kernel has it.
  bool landlock = true;
};

class Confinement {
 public:
  static code::Result<std::unique_ptr<Confinement>> Prepare(const Policy& policy);
  ~Confinement();
  Confinement(const Confinement&) = delete;
  Confinement& operator=(const Confinement&) = delete;

  // ApplyAndExec: confines the calling process and execs the program with
  // `argv` and `envp`. Returns only on failure: the step that failed, with
  // errno set (the process is then partly confined: end it). Call it in a
  // child just forked (or in a process with one thread): it makes system
  // calls only, no allocation, no lock.
  const char* ApplyAndExec(char* const argv[], char* const envp[]);

  // Summary: one line saying what is applied, Landlock's ABI included.
  const std::string& Summary() const { return summary_; }

  // The descriptor number the program's directory takes for the exec.
  int exec_fd() const { return exec_fd_; }

 private:
  Confinement() = default;

  Policy policy_;
  std::string program_dir_;
  std::string program_name_;
  std::vector<sock_filter> filter_;
  LandlockRuleset landlock_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool switch_user_ = false;
  int exec_fd_ = -1;
  std::string summary_;
};

// Unavailable: why programs of this build cannot run confined, or null when
// they can. A sanitizer's run-time needs calls the filter refuses
// (ThreadSanitizer re-executes the program and writes report files;
// AddressSanitizer reserves terabytes of shadow memory beyond any data cap).
const char* Unavailable();

// DefaultReadPaths: what every contract program reads besides its own file:
// the loader's cache, /sys/devices/system/cpu (how many processors, the
// clock's rate), /etc/localtime (log times), gRPC's listen backlog. The
// libraries (read and run) come on top. Measured; docs/confinement.md says how.
std::vector<std::string> DefaultReadPaths();

}  // namespace tarvik::confine
