// The seccomp filter and the Landlock rules, each applied in a child of the
// test, which then makes one call and reports how it went.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "confine/landlock.h"
#include "confine/seccomp_filter.h"
#include "confine/trap_report.h"
#include "confine/trapped_calls.h"

namespace tarvik::confine {
namespace {

// The descriptor number the filter is built for. Nothing is opened on it, as these tests only
// check that an exec by other means is refused.
constexpr int kExecFd = 200;

// Outcome of a call made by a confined child: the errno it failed with (0
// for success), or the signal that ended the child.
struct Outcome {
  // Stays -1 when the child did not exit normally, so a child killed by a signal can match neither
  // success nor an expected errno.
  int err = -1;
  int signal = 0;
};

// Apply: runs `setup` then `call` in a forked child. `call` answers 0 or an
// errno; the child exits with it.
Outcome RunConfined(const std::function<bool()>& setup, const std::function<int()>& call) {
  // A filter or Landlock domain cannot be taken off again, so each trial gets a process of its own
  // and the test process stays unconfined.
  pid_t pid = fork();
  if (pid == 0) {
    // 255 marks a failed setup, and no case expects it as an errno. _exit skips the exit handlers
    // and stdio buffers inherited from the test process.
    if (!setup()) _exit(255);
    _exit(call());
  }
  int st = 0;
  waitpid(pid, &st, 0);
  Outcome out;
  if (WIFEXITED(st)) out.err = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) out.signal = WTERMSIG(st);
  return out;
}

// Any result that is not negative counts as success, so a descriptor or a process id becomes 0.
// The call is made while the argument is evaluated, before errno is read.
int Errno(long rc) { return rc < 0 ? errno : 0; }

// Under a sanitizer, the run-time works in the confined child too (report
// files, its own signal handlers and memory maps), which the filter refuses.
void SkipUnderSanitizers() {
  // GTEST_SKIP returns from this function alone, so a caller with more work to do must test
  // IsSkipped() itself.
  if (std::string(TARVIK_SANITIZE_NAME) != "") {
    GTEST_SKIP() << "confinement is off under the sanitizers (" TARVIK_SANITIZE_NAME
                    "): their run-time makes calls of its own that the filter refuses";
  }
}

// Builds the filter once per test in the parent; each forked child then loads it through Load.
class SeccompFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipUnderSanitizers();
    if (IsSkipped()) return;
    auto built = BuildSeccompFilter(kExecFd);
    ASSERT_TRUE(built.ok()) << built.err().text();
    filter_ = *built;
  }
  // Load: what the child does: the filter, its own pid patched in.
  bool Load() {
    // This changes the child's own copy of filter_, since fork does not share memory. The parent's
    // filter stays unpatched for the next child.
    PatchSelfPid(filter_.data(), filter_.size(), getpid());
    sock_fprog prog{static_cast<unsigned short>(filter_.size()), filter_.data()};
    // The order matters: without no_new_privs an unprivileged process may not install a filter.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
  }
  std::vector<sock_filter> filter_;
};

// Runs each case in a fresh child, so no case can affect the next. Refusals are expected as EPERM
// except for clone3, where ENOSYS makes glibc fall back to clone. The flags of clone are a plain
// argument that a filter can test, while those of clone3 lie in memory it cannot read.
TEST_F(SeccompFilter, AnswersEachCallAsPlanned) {
  // Taken before any fork, so it names the test process. The kill and tgkill cases use signal 0,
  // which checks permission but delivers nothing, so a wrong filter fails the case without ending
  // the tests.
  pid_t parent = getpid();
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;  // the errno expected, 0 for success
  } cases[] = {
      {"open to read", [] { return Errno(open("/proc/self/stat", O_RDONLY | O_CLOEXEC)); }, 0},
      {"open to write", [] { return Errno(open("/dev/null", O_WRONLY | O_CLOEXEC)); }, EPERM},
      {"open read-write", [] { return Errno(open("/dev/null", O_RDWR | O_CLOEXEC)); }, EPERM},
      {"open to create", [] { return Errno(open("/tmp/x", O_RDONLY | O_CREAT | O_CLOEXEC, 0600)); },
       EPERM},
      {"open to append", [] { return Errno(open("/dev/null", O_RDONLY | O_APPEND)); }, EPERM},
      {"open to truncate", [] { return Errno(open("/dev/null", O_RDONLY | O_TRUNC)); }, EPERM},
      {"IPv4 socket", [] { return Errno(socket(AF_INET, SOCK_STREAM, 0)); }, 0},
      {"IPv6 socket", [] { return Errno(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)); }, 0},
      {"UDP socket", [] { return Errno(socket(AF_INET, SOCK_DGRAM, 0)); }, EPERM},
      {"raw IP socket", [] { return Errno(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP)); }, EPERM},
      {"netlink socket", [] { return Errno(socket(AF_NETLINK, SOCK_RAW, 0)); }, EPERM},
      {"packet socket", [] { return Errno(socket(AF_PACKET, SOCK_RAW, 0)); }, EPERM},
      {"Unix socket", [] { return Errno(socket(AF_UNIX, SOCK_STREAM, 0)); }, EPERM},
      {"fork", [] { return Errno(fork()); }, EPERM},
      {"vfork-like clone",
       [] { return Errno(syscall(SYS_clone, CLONE_VM | CLONE_VFORK | SIGCHLD, 0, 0, 0, 0)); },
       EPERM},
      {"thread in a new namespace",
       [] {
         // CLONE_THREAD, CLONE_SIGHAND and CLONE_VM are flags an ordinary thread has too; the
         // added CLONE_NEWNET is what must turn the answer into a refusal.
         return Errno(syscall(SYS_clone, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM | CLONE_NEWNET, 0,
                              0, 0, 0));
       },
       EPERM},
      {"clone3", [] { return Errno(syscall(SYS_clone3, nullptr, 0)); }, ENOSYS},
      {"execve",
       [] {
         // If the filter let this through, the child would become a shell and its exit status
         // would no longer be an errno.
         char* argv[] = {const_cast<char*>("sh"), nullptr};
         return Errno(execve("/bin/sh", argv, nullptr));
       },
       EPERM},
      {"execveat from another descriptor",
       [] {
         char* argv[] = {const_cast<char*>("sh"), nullptr};
         // The path is absolute, so the kernel would ignore the descriptor. The refusal has to
         // come from the filter comparing AT_FDCWD with kExecFd.
         return Errno(syscall(SYS_execveat, AT_FDCWD, "/bin/sh", argv, nullptr, 0));
       },
       EPERM},
      {"read a limit",
       [] {
         // glibc on x86-64 reads and sets limits through the same call, prlimit64, so this case
         // and the next check that the two uses are told apart.
         rlimit lim;
         return Errno(getrlimit(RLIMIT_NOFILE, &lim));
       },
       0},
      {"lower a limit",
       [] {
         // The kernel lets any process lower its own limits, so EPERM here can only come from the
         // filter.
         rlimit lim{0, 0};
         return Errno(setrlimit(RLIMIT_CORE, &lim));
       },
       EPERM},
      {"signal itself", [] { return Errno(kill(getpid(), 0)); }, 0},
      {"signal its parent", [parent] { return Errno(kill(parent, 0)); }, EPERM},
      {"signal its process group", [] { return Errno(kill(0, 0)); }, EPERM},
      {"signal every process", [] { return Errno(kill(-1, 0)); }, EPERM},
      {"signal a thread of its parent",
       [parent] { return Errno(syscall(SYS_tgkill, parent, parent, 0)); }, EPERM},
      {"set its user", [] { return Errno(setuid(0)); }, EPERM},
      {"a terminal request", [] { return Errno(ioctl(0, TIOCSTI, "x")); }, EPERM},
      {"make itself dumpable", [] { return Errno(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0)); }, EPERM},
      {"memfd", [] { return Errno(syscall(SYS_memfd_create, "x", 0)); }, EPERM},
  };
  for (const Case& c : cases) {
    Outcome out = RunConfined([this] { return Load(); }, c.call);
    // Checked apart from the errno, so that a call that killed the child reads differently from
    // one that returned the wrong error.
    EXPECT_EQ(out.signal, 0) << c.what;
    EXPECT_EQ(out.err, c.err) << c.what << ": " << strerror(out.err);
  }
}

// For each entry of the table, a child makes the call with its standard error on a pipe. The child
// must die of SIGSYS and leave exactly one line with the entry's name.
TEST_F(SeccompFilter, EveryTrappedCallStopsTheProgramNamingIt) {
  const auto& trapped = kTrappedCalls;
  for (size_t i = 0; i < std::size(trapped); ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    long nr = trapped[i].number;
    Outcome out = RunConfined(
        [&] {
          // The handler reports on standard error, so the pipe takes that place before anything
          // can trap.
          dup2(fds[1], STDERR_FILENO);
          // Installed before the filter is loaded; without a handler SIGSYS would end the child
          // with no line written.
          InstallTrapReport();
          return Load();
        },
        [nr] { return Errno(syscall(nr, 0, 0, 0, 0, 0, 0)); });
    // With the parent's write end closed and the child already reaped, read returns 0 if nothing
    // was written, instead of blocking.
    close(fds[1]);
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    // A failed or empty read gives an empty string, which then fails the comparison below rather
    // than constructing a string from a negative length.
    std::string line(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // The child must still end by the signal after the report, so whoever waits for it sees SIGSYS
    // and not an ordinary exit.
    EXPECT_EQ(out.signal, SIGSYS) << trapped[i].name;
    EXPECT_EQ(line, std::string(kTrapLinePrefix) + trapped[i].name + kTrapLineSuffix);
  }
}

TEST_F(SeccompFilter, AnotherArchitecturesCallsKillTheProcess) {
  // int 0x80 reaches the i386 table (20 is getpid there); a kernel built
  // without 32-bit entry answers it with SIGSEGV before any filter runs.
  Outcome i386 = RunConfined([this] { return Load(); },
                             [] {
                               long rc;
                               asm volatile("int $0x80" : "=a"(rc) : "a"(20) : "memory");
                               // A positive result is a process id, meaning the i386 call was
                               // answered. The child then exits normally and the signal check
                               // fails.
                               return rc > 0 ? 0 : 1;
                             });
  EXPECT_TRUE(i386.signal == SIGSYS || i386.signal == SIGSEGV) << i386.signal;
  // The x32 numbers: the x86-64 table with bit 30 set.
  Outcome x32 = RunConfined([this] { return Load(); },
                            [] { return Errno(syscall(0x40000000 | SYS_getpid)); });
  // Only SIGSYS will do here, because x32 numbers come in through the normal 64-bit entry, where
  // the filter sees them.
  EXPECT_EQ(x32.signal, SIGSYS);
}

TEST(TrapReport, NamesAnUnknownCallByNumber) {
  // This test has no fixture to do the skipping for it.
  SkipUnderSanitizers();
  if (IsSkipped()) return;
  // A filter that traps getppid, which the table does not name.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Outcome out = RunConfined(
      [&] {
        dup2(fds[1], STDERR_FILENO);
        InstallTrapReport();
        // Loads the call number and compares it with getppid: a match goes on to the trap, any
        // other number jumps one instruction ahead to allow. The handler's own calls therefore
        // pass.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{4, code};
        return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
      },
      [] { return Errno(getppid()); });
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(out.signal, SIGSYS);
  // With no name in the table the report falls back to the number; on x86-64 the line says "number
  // 110".
  EXPECT_EQ(
      std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
      std::string(kTrapLinePrefix) + "number " + std::to_string(SYS_getppid) + kTrapLineSuffix);
}

// Landlock: a listener the child may not reach, one it may, and files.
class LandlockRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SkipUnderSanitizers();
    if (LandlockAbi() == 0) GTEST_SKIP() << "this kernel has no Landlock";
  }
  // Binds to port 0 on loopback, so the kernel picks a free port and parallel test runs do not
  // collide. PortOf reads the choice back.
  static int Listen() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
  }
  static int PortOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  // Needs no accept on the other side: the kernel completes the handshake from the listen backlog.
  // The socket is left to the child's exit to close.
  static int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Errno(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  }
  static int Bind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Errno(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  }
};

// Applies one prepared ruleset in several children and compares what each may open, connect to and
// bind. Landlock refuses with EACCES, unlike the EPERM of the seccomp tests.
TEST_F(LandlockRulesTest, ReadsOnlyWhatIsListedAndReachesOnlyTheNode) {
  int node = Listen();
  int other = Listen();
  LandlockRules rules;
  // The second path does not exist, to show that it is listed in missing while the remaining rules
  // still take effect.
  rules.read = {"/etc/hostname", "/no/such/path"};
  rules.connect_port = PortOf(node);
  auto ruleset = PrepareLandlock(rules);
  ASSERT_TRUE(ruleset.ok()) << ruleset.err().text();
  EXPECT_EQ(ruleset->missing, std::vector<std::string>{"/no/such/path"});
  const LandlockRuleset& prepared = *ruleset;
  auto setup = [&prepared] {
    // RestrictSelf builds a new kernel ruleset on every call, so /proc/self resolves to the child
    // that is confining itself.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && RestrictSelf(prepared) == 0;
  };
  // False below ABI 4, where Landlock has no port rules; the two network refusals are then
  // expected to succeed instead.
  bool network = ruleset->network;
  // A child confined earlier from the same prepared rules, still running:
  // its /proc/<pid> was its own rule, not one every later child gets.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t earlier = fork();
  if (earlier == 0) {
    if (!setup()) _exit(255);
    char byte = 1;
    // Sent after setup, so once the byte arrives the earlier child's own /proc rule has been made.
    if (write(ready[1], &byte, 1) != 1) _exit(254);
    // Keeps the child alive, as otherwise its /proc directory would vanish and the open below
    // would fail for the wrong reason.
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the earlier child could not confine itself";
  close(ready[0]);
  close(ready[1]);
  const std::string earlier_status = "/proc/" + std::to_string(earlier) + "/status";
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;
  } cases[] = {
      {"read a listed file", [] { return Errno(open("/etc/hostname", O_RDONLY)); }, 0},
      {"read its own /proc", [] { return Errno(open("/proc/self/status", O_RDONLY)); }, 0},
      {"read another file", [] { return Errno(open("/etc/passwd", O_RDONLY)); }, EACCES},
      {"read its parent's /proc",
       [] {
         // Runs in the child, so getppid() gives the test process, whose /proc directory has no
         // rule.
         return Errno(open(("/proc/" + std::to_string(getppid()) + "/status").c_str(), O_RDONLY));
       },
       EACCES},
      {"read an earlier confined child's /proc",
       [&] { return Errno(open(earlier_status.c_str(), O_RDONLY)); }, EACCES},
      {"write a listed file", [] { return Errno(open("/etc/hostname", O_WRONLY)); }, EACCES},
      {"make a file", [] { return Errno(open("/tmp/landlock-test", O_WRONLY | O_CREAT, 0600)); },
       EACCES},
      {"connect to the node", [&] { return Connect(PortOf(node)); }, 0},
      {"connect elsewhere", [&] { return Connect(PortOf(other)); }, network ? EACCES : 0},
      {"bind an ephemeral port", [] { return Bind(0); }, 0},
      {"bind a chosen port", [&] { return Bind(PortOf(other) + 1); }, network ? EACCES : 0},
  };
  for (const Case& c : cases) {
    // A child that dies of a signal also fails here, since its err stays -1.
    Outcome out = RunConfined(setup, c.call);
    EXPECT_EQ(out.err, c.err) << c.what << ": " << strerror(out.err);
  }
  // The earlier child waits in pause() and would not end by itself; the waitpid then reaps it.
  kill(earlier, SIGKILL);
  waitpid(earlier, nullptr, 0);
  close(node);
  close(other);
}

}  // namespace
}  // namespace tarvik::confine
