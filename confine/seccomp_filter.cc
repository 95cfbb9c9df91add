#include "confine/seccomp_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "confine/trapped_calls.h"

namespace tarvik::confine {
namespace {

// The calls a contract program makes, measured with strace over both
// contract programs and the runtime's failure paths (docs/confinement.md
// lists how): the loader, glibc's start-up and threads, gRPC's event engine,
// logging, the stack dump of an escaping exception (which loads libdw and
// reads the program's debug information) and abort. Calls with conditions
// on their arguments are added below.
constexpr const char* kAllowed[] = {
    // memory
    "brk",
    "mmap",
    "munmap",
    "mremap",
    "mprotect",
    "madvise",
    "membarrier",
    // files already open, and reading (openat below)
    "read",
    "readv",
    "pread64",
    "write",
    "writev",
    "close",
    "lseek",
    "fstat",
    "newfstatat",
    "statx",
    "fcntl",
    "dup",
    "dup3",
    "getdents64",
    "readlink",
    "readlinkat",
    "faccessat",
    "faccessat2",
    "access",
    "getcwd",
    // threads, time, signals
    "futex",
    "set_robust_list",
    "get_robust_list",
    "rseq",
    "set_tid_address",
    "sched_yield",
    "sched_getaffinity",
    "gettid",
    "getpid",
    "getppid",
    "exit",
    "exit_group",
    "nanosleep",
    "clock_nanosleep",
    "clock_gettime",
    "clock_getres",
    "gettimeofday",
    "rt_sigaction",
    "rt_sigprocmask",
    "rt_sigreturn",
    "sigaltstack",
    "restart_syscall",
    "arch_prctl",
    "sched_getscheduler",
    "sched_getparam",
    // waiting
    "epoll_create1",
    "epoll_ctl",
    "epoll_wait",
    "epoll_pwait",
    "eventfd2",
    "pipe2",
    "poll",
    "ppoll",
    // the loopback sockets: connecting to the node, serving NativeCode
    "bind",
    "listen",
    "accept4",
    "connect",
    "getsockname",
    "getpeername",
    "setsockopt",
    "getsockopt",
    "sendmsg",
    "recvmsg",
    "sendto",
    "recvfrom",
    "shutdown",
    // identity and the machine
    "getuid",
    "geteuid",
    "getgid",
    "getegid",
    "uname",
    "sysinfo",
    "getrusage",
    "getrandom",
};

// The clone flags that make a new namespace; a thread needs none.
constexpr uint64_t kCloneNew = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                               CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET | 0x80 /*NEWTIME*/;

// The open flags that write or create.
constexpr uint64_t kOpenWrites = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | 020000000;

struct CtxFree {
  void operator()(scmp_filter_ctx ctx) const { seccomp_release(ctx); }
};

std::string Why(const char* what, int rc) {
  return std::string("seccomp filter: ") + what + ": " + strerror(-rc);
}

}  // namespace

size_t AllowedCallCount() {
  // kAllowed, and clone, socket, socketpair, openat, ioctl, prctl,
  // prlimit64, kill, tgkill, execveat under conditions.
  return sizeof kAllowed / sizeof kAllowed[0] + 10;
}

code::Result<std::vector<sock_filter>> BuildSeccompFilter(int exec_fd) {
  std::unique_ptr<void, CtxFree> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!ctx) return code::Err::New("seccomp filter: libseccomp could not start a filter");
  scmp_filter_ctx c = ctx.get();
  int rc = seccomp_attr_set(c, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
  // A binary tree of the call numbers: a handful of comparisons per call
  // instead of a walk down a list of a hundred.
  if (rc == 0) rc = seccomp_attr_set(c, SCMP_FLTATR_CTL_OPTIMIZE, 2);
  if (rc != 0) return code::Err::New(Why("attributes", rc));

  auto add = [&](uint32_t action, const char* name, unsigned n = 0,
                 const scmp_arg_cmp* cmp = nullptr) -> code::Err {
    int nr = seccomp_syscall_resolve_name(name);
    if (nr == __NR_SCMP_ERROR)
      return code::Err::New(std::string("seccomp filter: no call ") + name);
    int r = seccomp_rule_add_array(c, action, nr, n, cmp);
    if (r != 0) return code::Err::New(Why(name, r));
    return {};
  };
  auto add1 = [&](uint32_t action, const char* name, scmp_arg_cmp a) {
    return add(action, name, 1, &a);
  };

  for (const char* name : kAllowed) {
    if (code::Err e = add(SCMP_ACT_ALLOW, name); e.failed()) return e;
  }
  for (const TrappedCall& trapped : kTrappedCalls) {
    int r = seccomp_rule_add(c, SCMP_ACT_TRAP, static_cast<int>(trapped.number), 0);
    if (r != 0) return code::Err::New(Why(trapped.name, r));
  }

  code::Err e;
  // Threads only: a clone without CLONE_THREAD (fork, posix_spawn) or with
  // a new namespace fails with EPERM.
  e = add1(SCMP_ACT_ALLOW, "clone",
           SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | kCloneNew, CLONE_THREAD));
  if (e.failed()) return e;
  if (e = add(SCMP_ACT_ERRNO(ENOSYS), "clone3"); e.failed()) return e;
  // IPv4 and IPv6 stream sockets, which Landlock confines to the node's
  // port. No datagrams: Landlock does not see them (glibc's address sorting
  // tries one and does without); no other family. Unix sockets in a pair
  // only: nothing to connect to (Landlock scopes abstract sockets, and no
  // path is writable).
  for (int family : {AF_INET, AF_INET6}) {
    scmp_arg_cmp stream[] = {SCMP_A0(SCMP_CMP_EQ, static_cast<uint64_t>(family)),
                             SCMP_A1(SCMP_CMP_MASKED_EQ, 0xF, SOCK_STREAM)};
    if (e = add(SCMP_ACT_ALLOW, "socket", 2, stream); e.failed()) return e;
  }
  if (e = add1(SCMP_ACT_ALLOW, "socketpair", SCMP_A0(SCMP_CMP_EQ, AF_UNIX)); e.failed()) return e;
  // Opening to read only; Landlock, where the kernel has it, narrows what.
  if (e = add1(SCMP_ACT_ALLOW, "openat", SCMP_A2(SCMP_CMP_MASKED_EQ, kOpenWrites, 0)); e.failed())
    return e;
  // Terminal and socket queries only.
  for (uint64_t request : {0x5401UL /*TCGETS*/, 0x541BUL /*FIONREAD*/, 0x5421UL /*FIONBIO*/}) {
    if (e = add1(SCMP_ACT_ALLOW, "ioctl", SCMP_A1(SCMP_CMP_EQ, request)); e.failed()) return e;
  }
  // Thread names, and reading whether the process may dump.
  for (uint64_t option : {15UL /*PR_SET_NAME*/, 16UL /*PR_GET_NAME*/, 3UL /*PR_GET_DUMPABLE*/}) {
    if (e = add1(SCMP_ACT_ALLOW, "prctl", SCMP_A0(SCMP_CMP_EQ, option)); e.failed()) return e;
  }
  // Reading limits; raising (or setting) one fails.
  if (e = add1(SCMP_ACT_ALLOW, "prlimit64", SCMP_A2(SCMP_CMP_EQ, 0)); e.failed()) return e;
  // Signals to the program itself (raise, abort); never to another process.
  if (e = add1(SCMP_ACT_ALLOW, "kill", SCMP_A0(SCMP_CMP_EQ, kSelfPid)); e.failed()) return e;
  if (e = add1(SCMP_ACT_ALLOW, "tgkill", SCMP_A0(SCMP_CMP_EQ, kSelfPid)); e.failed()) return e;
  // The launcher's exec, through the one directory descriptor.
  e = add1(SCMP_ACT_ALLOW, "execveat", SCMP_A0(SCMP_CMP_EQ, static_cast<uint64_t>(exec_fd)));
  if (e.failed()) return e;

  // libseccomp 2.5 exports to a descriptor only: a memory file, read back.
  int fd = memfd_create("seccomp-bpf", MFD_CLOEXEC);
  if (fd < 0)
    return code::Err::New(std::string("seccomp filter: memfd_create: ") + strerror(errno));
  rc = seccomp_export_bpf(c, fd);
  std::vector<sock_filter> program;
  if (rc == 0) {
    off_t size = lseek(fd, 0, SEEK_END);
    program.resize(static_cast<size_t>(size) / sizeof(sock_filter));
    size_t want = program.size() * sizeof(sock_filter);
    if (size <= 0 || pread(fd, program.data(), want, 0) != static_cast<ssize_t>(want)) rc = -EIO;
  }
  close(fd);
  if (rc != 0) return code::Err::New(Why("export", rc));
  return program;
}

void PatchSelfPid(sock_filter* program, size_t count, pid_t pid) {
  for (size_t i = 0; i < count; ++i) {
    if (BPF_CLASS(program[i].code) == BPF_JMP && program[i].k == kSelfPid) {
      program[i].k = static_cast<uint32_t>(pid);
    }
  }
}

}  // namespace tarvik::confine
