#include "devnode/core/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "confine/confinement.h"

extern char** environ;

namespace tarvik::devnode {
namespace {

struct ConfinedChild {
  SpawnStreams streams;
  confine::Confinement* confinement;
  char* const* argv;
  char* const* envp;
  sigset_t mask;  // the parent thread's signal mask, which the program gets
};

// RunConfinedChild: the child's side of Spawn with a confinement: the
// standard streams, signal handlers back to the default, the signal mask
// the parent had, then the confinement and exec. Reports a failure on its
// standard error and ends with 127.
int RunConfinedChild(void* arg) {
  const ConfinedChild& c = *static_cast<const ConfinedChild*>(arg);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int err = c.streams.err >= 0 ? c.streams.err : open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (in < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
      (c.streams.out >= 0 && dup2(c.streams.out, STDOUT_FILENO) < 0) ||
      dup2(err, STDERR_FILENO) < 0) {
    _exit(127);
  }
  // The handlers are the parent's code: a signal that reached the child
  // before its exec would run it on the child's stack. Ignored signals stay
  // ignored, as across any exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(sig, &dfl, nullptr);
  }
  sigprocmask(SIG_SETMASK, &c.mask, nullptr);
  const char* step = c.confinement->ApplyAndExec(c.argv, c.envp);
  const char* why = strerrordesc_np(errno);
  const char* prefix = "cannot confine the program: ";
  ssize_t ignored = write(STDERR_FILENO, prefix, strlen(prefix));
  ignored = write(STDERR_FILENO, step, strlen(step));
  ignored = write(STDERR_FILENO, ": ", 2);
  if (why != nullptr) ignored = write(STDERR_FILENO, why, strlen(why));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  _exit(127);
}

}  // namespace

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TARVIK_", 7) != 0) env.emplace_back(*e);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

code::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, SpawnStreams streams,
                          confine::Confinement* confinement) {
  // Every pointer the child needs is made before it exists.
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = env;
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  if (confinement == nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (streams.out >= 0) posix_spawn_file_actions_adddup2(&actions, streams.out, STDOUT_FILENO);
    if (streams.err >= 0) {
      posix_spawn_file_actions_adddup2(&actions, streams.err, STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return code::Err::New(strerror(rc));
    return pid;
  }
  // The child shares this process's memory until its exec, as posix_spawn's
  // does: no copy of the page tables of a node with threads and a heap
  // (copying them was most of what confining cost at start), and no fork
  // handlers run. It has a stack of its own, makes system calls only, and
  // writes nothing of ours but errno; this thread waits until it has
  // exec'd or ended.
  ConfinedChild child{streams, confinement, argv.data(), envp.data(), {}};
  constexpr size_t kStackBytes = 256 << 10;  // the filter's copy and the calls
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return code::Err::New(std::string("mmap: ") + strerror(errno));
  // No signal handler of ours may run on the child's stack: every signal
  // is held until the child has put its handlers back to the default.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &child.mask);
  pid = clone(RunConfinedChild, static_cast<char*>(stack) + kStackBytes,
              CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  int clone_errno = errno;
  pthread_sigmask(SIG_SETMASK, &child.mask, nullptr);
  munmap(stack, kStackBytes);
  errno = clone_errno;
  if (pid < 0) return code::Err::New(std::string("clone: ") + strerror(errno));
  return pid;
}

}  // namespace tarvik::devnode
