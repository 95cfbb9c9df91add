/*
 * Turns a policy into a seccomp filter, a Landlock ruleset and a one-line summary while allocation
 * and account lookups are still possible, then applies them in the process that becomes the
 * program. Prepare stores its results in a Confinement, which ApplyAndExec reads without changing.
 * The limits and the user switch come first there because the filter, loaded last, refuses such
 * calls. The number in exec_fd_ ties the two halves together: the filter is built around it, and
 * the program's directory is placed on it.
 */
#include "confine/confinement.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>

#include "confine/seccomp_filter.h"
#include "confine/trapped_calls.h"

namespace tarvik::confine {
namespace {

// Where the loader, the C and C++ libraries and any library loaded later
// (libdw, for the stack dump of a failing call) live: readable and
// executable.
const char* const kLibraryPaths[] = {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib"};

// Whole mebibytes print as MiB, anything else as KiB rounded down: 1048576 gives "1 MiB", 65536
// gives "64 KiB", 1572864 gives "1536 KiB".
std::string Mib(uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

// ParseId: a whole number that fits an id, or -1.
long ParseId(const std::string& text) {
  // Ten digits at most keep strtol within a 64-bit long, so 9999999999 reaches the INT_MAX test
  // below instead of overflowing. Signs and spaces are refused, which leaves such text to be
  // looked up as a name.
  if (text.empty() || text.size() > 10) return -1;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
  }
  long v = std::strtol(text.c_str(), nullptr, 10);
  return v > INT_MAX ? -1 : v;
}

// Splits "user:group" at the first colon and tries each half as a number before a name. A number
// without an account is accepted and doubles as the group: "4321" gives 4321:4321 where no such
// user exists. A group after the colon replaces the account's own; "app:" counts as no group.
code::Err ResolveUser(const std::string& wanted, uid_t* uid, gid_t* gid) {
  std::string user = wanted.substr(0, wanted.find(':'));
  std::string group_name =
      wanted.find(':') == std::string::npos ? "" : wanted.substr(wanted.find(':') + 1);
  if (long id = ParseId(user); id >= 0) {
    *uid = static_cast<uid_t>(id);
    passwd* pw = getpwuid(*uid);
    *gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(id);
  } else if (passwd* pw = getpwnam(user.c_str())) {
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
  } else {
    return code::Err::New("--user " + wanted + ": no user " + user +
                          " on this machine; give an existing name or a number");
  }
  if (!group_name.empty()) {
    if (long id = ParseId(group_name); id >= 0) {
      *gid = static_cast<gid_t>(id);
    } else if (struct group* gr = getgrnam(group_name.c_str())) {
      *gid = gr->gr_gid;
    } else {
      return code::Err::New("--user " + wanted + ": no group " + group_name +
                            " on this machine; give an existing name or a number");
    }
  }
  // Tested on the resolved id, so "root", "0" and any other name for id 0 are all refused.
  if (*uid == 0) return code::Err::New("--user " + wanted + ": that is root; name another user");
  return {};
}

}  // namespace

const char* Unavailable() {
#if TARVIK_SANITIZER_BUILD
  return "this is a sanitizer build, whose run-time needs system calls the confinement refuses";
#else
  return nullptr;
#endif
}

std::vector<std::string> DefaultReadPaths() {
  return {"/etc/ld.so.cache", "/sys/devices/system/cpu", "/etc/localtime",
          "/proc/sys/net/core/somaxconn"};
}

code::Result<std::unique_ptr<Confinement>> Confinement::Prepare(const Policy& policy) {
  std::unique_ptr<Confinement> c(new Confinement());
  c->policy_ = policy;
  char real[PATH_MAX];
  struct stat st;
  if (policy.program.empty()) return code::Err::New("no program to run: give its path after --");
  // Symbolic links are resolved once here, so the Landlock rule, the directory and the name used
  // for the exec all speak of the same file.
  if (realpath(policy.program.c_str(), real) == nullptr || stat(real, &st) != 0) {
    return code::Err::New("cannot run " + policy.program + ": " + strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || access(real, X_OK) != 0) {
    return code::Err::New("cannot run " + policy.program + ": not an executable file");
  }
  std::string path = real;
  // The slash stays with the directory, so "/opt/app/main" splits into "/opt/app/" and "main", and
  // "/main" still has the directory "/".
  c->program_dir_ = path.substr(0, path.rfind('/') + 1);
  c->program_name_ = path.substr(path.rfind('/') + 1);

  // 0 is the policy's default and means that no port was given, so it fails here, while code_port
  // below accepts it.
  if (policy.node_port <= 0 || policy.node_port > 65535) {
    return code::Err::New("no node port (" + std::to_string(policy.node_port) +
                          "): give --node-port, or set TARVIK_CHAIN_ADDR as the node does");
  }
  if (policy.code_port < 0 || policy.code_port > 65535) {
    return code::Err::New("TARVIK_CODE_PORT " + std::to_string(policy.code_port) +
                          " is not a port: give 0 to 65535");
  }
  // The cap must be strictly below the hard limit because ApplyAndExec first needs a limit of
  // max_files + 1. With a hard limit of 1024 the largest cap is 1023. If getrlimit fails, the
  // zeroed limit refuses every cap.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (policy.max_files < 32 || policy.max_files >= files.rlim_max) {
    return code::Err::New("--max-files " + std::to_string(policy.max_files) + ": give from 32 to " +
                          std::to_string(files.rlim_max - 1) +
                          " (below this process's own hard limit)");
  }
  if (policy.stack_bytes < (64 << 10)) {
    return code::Err::New("--stack-size " + std::to_string(policy.stack_bytes) +
                          ": give at least 64K");
  }
  if (policy.memory_max != 0 && policy.memory_max < (32 << 20)) {
    return code::Err::New("--memory-max " + std::to_string(policy.memory_max) +
                          ": a contract program needs more; give at least 32M, or 0 for none");
  }
  if (!policy.user.empty()) {
    if (geteuid() != 0) {
      return code::Err::New("--user " + policy.user +
                            ": only root can switch users; leave --user out or start as root");
    }
    // Done before the fork, since the account lookups may allocate and take locks.
    if (code::Err e = ResolveUser(policy.user, &c->uid_, &c->gid_); e.failed()) return e;
    c->switch_user_ = true;
  }
  // Descriptors under a cap of 256 are 0 to 255, so 256 is the first number the program cannot
  // create itself.
  c->exec_fd_ = static_cast<int>(policy.max_files);

  auto filter = BuildSeccompFilter(c->exec_fd_);
  if (!filter.ok()) return filter.err();
  c->filter_ = std::move(filter).value();
  // ApplyAndExec copies the filter into an array of BPF_MAXINSNS entries without checking again;
  // this test is what keeps that copy in bounds.
  if (c->filter_.size() > BPF_MAXINSNS) {
    return code::Err::New("the seccomp filter has " + std::to_string(c->filter_.size()) +
                          " instructions, more than the kernel takes");
  }

  std::string landlock_text = "Landlock: off";
  if (policy.landlock) {
    LandlockRules rules;
    rules.read = DefaultReadPaths();
    rules.read.insert(rules.read.end(), policy.read.begin(), policy.read.end());
    rules.run.assign(std::begin(kLibraryPaths), std::end(kLibraryPaths));
    rules.run.push_back(path);
    rules.connect_port = policy.node_port;
    rules.bind_port = policy.code_port;
    auto ruleset = PrepareLandlock(rules);
    if (!ruleset.ok()) return ruleset.err();
    c->landlock_ = std::move(ruleset).value();
    // A missing default or library path is tolerated, as systems differ in which they have. A path
    // the caller asked for by name must exist.
    for (const std::string& p : policy.read) {
      for (const std::string& m : c->landlock_.missing) {
        if (p == m) return code::Err::New("--allow-read " + p + ": no such file or directory");
      }
    }
    if (c->landlock_.abi == 0) {
      landlock_text = "Landlock: not offered by this kernel";
    } else {
      // The 1 added to the count is /proc/self, which RestrictSelf adds in the child. Four default
      // paths, five library paths and the program make 11 with it, or 10 if one is missing.
      landlock_text =
          "Landlock ABI " + std::to_string(c->landlock_.abi) + " (files: nothing written, " +
          std::to_string(rules.read.size() + rules.run.size() + 1 - c->landlock_.missing.size()) +
          " paths read; network: " +
          (c->landlock_.network
               ? "connect to port " + std::to_string(policy.node_port) + " only, bind port " +
                     std::to_string(policy.code_port) + " only"
               : std::string("not restricted by this ABI")) +
          (c->landlock_.scoped ? "; signals and abstract sockets scoped)" : ")");
    }
  }
  size_t trapped = std::size(kTrappedCalls);
  c->summary_ =
      "confined: seccomp (" + std::to_string(AllowedCallCount()) + " calls allowed, " +
      std::to_string(trapped) + " stop the program, others fail with EPERM), " + landlock_text +
      ", rlimits (core 0, files " + std::to_string(policy.max_files) + ", stack " +
      Mib(policy.stack_bytes) + ", memory " +
      (policy.memory_max == 0 ? std::string("uncapped") : Mib(policy.memory_max)) +
      "), no_new_privs" +
      (c->switch_user_ ? ", user " + std::to_string(c->uid_) + ":" + std::to_string(c->gid_)
                       : std::string());
  return c;
}

Confinement::~Confinement() = default;

const char* Confinement::ApplyAndExec(char* const argv[], char* const envp[]) {
  // The filter names this process by its id: patched into a copy on this
  // stack, since a child that shares the parent's memory must leave the
  // prepared one as it is for the next child.
  std::array<sock_filter, BPF_MAXINSNS> copy;
  // Covers just the instructions in use; the rest of the array stays uninitialised.
  std::span<sock_filter> filter(copy.data(), filter_.size());
  std::copy(filter_.begin(), filter_.end(), filter.begin());
  PatchSelfPid(filter.data(), filter.size(), getpid());

  // The program's directory at the descriptor number the filter lets
  // execveat use: one above the cap, so nothing after exec can make it again.
  rlimit files{static_cast<rlim_t>(exec_fd_) + 1, static_cast<rlim_t>(exec_fd_) + 1};
  // dup3 refuses a number at or above the soft limit, so descriptor 256 needs a limit of 257 for
  // the moment.
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return "setrlimit RLIMIT_NOFILE";
  // Opened before the user switch, so the new user need not be able to search the parent
  // directories. Close-on-exec keeps the descriptor out of the program.
  int dir = open(program_dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "open the program's directory";
  // dup3 fails when both numbers are equal, and closing dir would then drop the very descriptor
  // the exec needs.
  if (dir != exec_fd_) {
    if (dup3(dir, exec_fd_, O_CLOEXEC) < 0) return "dup3 the program's directory";
    close(dir);
  }

  // Lowering the limit leaves the directory's descriptor open although its number is now out of
  // range.
  files.rlim_cur = files.rlim_max = static_cast<rlim_t>(policy_.max_files);
  rlimit core{0, 0};
  rlimit stack{policy_.stack_bytes, policy_.stack_bytes};
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return "setrlimit RLIMIT_NOFILE";
  if (setrlimit(RLIMIT_CORE, &core) != 0) return "setrlimit RLIMIT_CORE";
  if (setrlimit(RLIMIT_STACK, &stack) != 0) return "setrlimit RLIMIT_STACK";
  if (policy_.memory_max != 0) {
    rlimit data{policy_.memory_max, policy_.memory_max};
    if (setrlimit(RLIMIT_DATA, &data) != 0) return "setrlimit RLIMIT_DATA";
  }

  // Raw calls: in a child forked from a threaded process glibc's setuid
  // would try to reach threads that are not there.
  if (switch_user_) {
    // The user goes last, because giving up root takes away the right to change groups. setgroups
    // leaves the one group in place of the caller's supplementary ones, and setting real,
    // effective and saved ids together leaves no root id to return to.
    if (syscall(SYS_setgroups, 1, &gid_) != 0) return "setgroups";
    if (syscall(SYS_setresgid, gid_, gid_, gid_) != 0) return "setresgid";
    if (syscall(SYS_setresuid, uid_, uid_, uid_) != 0) return "setresuid";
  }

  // Without this the kernel refuses both Landlock and a seccomp filter to a process lacking
  // CAP_SYS_ADMIN, as after the user switch.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return "prctl PR_SET_NO_NEW_PRIVS";

  if (landlock_.abi > 0) {
    if (int err = RestrictSelf(landlock_); err != 0) {
      // RestrictSelf returns its error as a value, while the caller looks in errno.
      errno = err;
      return "Landlock";
    }
  }

  sock_fprog prog{static_cast<unsigned short>(filter.size()), filter.data()};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return "seccomp";

  // The name is looked up relative to the descriptor the filter was built for. Success does not
  // return, so reaching the next line means failure.
  syscall(SYS_execveat, exec_fd_, program_name_.c_str(), argv, envp, 0);
  return "execveat";
}

}  // namespace tarvik::confine
