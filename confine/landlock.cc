#include "confine/landlock.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvik::confine {
namespace {

// Debian 12's kernel headers stop at ABI 2; the rights and structures of
// later versions are the kernel's stable interface, spelled out here.
constexpr uint64_t kFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;
constexpr int kRuleNetPort = 2;

using RulesetAttr = LandlockRuleset::Attr;

struct NetPortAttr {
  uint64_t allowed_access;
  uint64_t port;
};

constexpr uint64_t kRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kRun = kRead | LANDLOCK_ACCESS_FS_EXECUTE;

// FsRights: every file right the kernel's ABI knows.
uint64_t FsRights(int abi) {
  uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: bits 0 to 12
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

long CreateRuleset(const RulesetAttr* attr, size_t size, uint32_t flags) {
  return syscall(SYS_landlock_create_ruleset, attr, size, flags);
}

// AddPath: a rule for `path` and what lies beneath it. 0 or an errno.
int AddPath(int ruleset_fd, const char* path, uint64_t access) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  // A rule on a file may hold the file rights only.
  if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) access &= ~LANDLOCK_ACCESS_FS_READ_DIR;
  landlock_path_beneath_attr attr{};
  attr.allowed_access = access;
  attr.parent_fd = fd;
  long rc = syscall(SYS_landlock_add_rule, ruleset_fd, LANDLOCK_RULE_PATH_BENEATH, &attr, 0);
  int err = rc == 0 ? 0 : errno;
  close(fd);
  return err;
}

// Build: a new ruleset holding the rules of `r`; its descriptor, or -1
// with errno set. `failed`, when given, is set to the path of a rule that
// could not be added (nothing for a missing path, which is skipped).
int Build(const LandlockRuleset& r, const char** failed, int* err) {
  long fd = CreateRuleset(&r.attr, r.attr_size, 0);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  int ruleset = static_cast<int>(fd);
  for (const LandlockRuleset::PathRule& rule : r.paths) {
    int e = AddPath(ruleset, rule.path.c_str(), rule.access);
    if (e != 0 && e != ENOENT) {
      if (failed != nullptr) *failed = rule.path.c_str();
      close(ruleset);
      *err = e;
      return -1;
    }
  }
  for (const LandlockRuleset::PortRule& rule : r.ports) {
    NetPortAttr net{rule.access, rule.port};
    if (syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &net, 0) != 0) {
      *err = errno;
      close(ruleset);
      return -1;
    }
  }
  return ruleset;
}

}  // namespace

int LandlockAbi() {
  long abi = CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

code::Result<LandlockRuleset> PrepareLandlock(const LandlockRules& rules) {
  LandlockRuleset out;
  out.abi = LandlockAbi();
  if (out.abi == 0) return out;
  out.attr.handled_access_fs = FsRights(out.abi);
  out.attr_size = sizeof out.attr.handled_access_fs;
  if (out.abi >= 4) {
    out.attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    out.attr_size = offsetof(RulesetAttr, scoped);
    out.network = true;
  }
  if (out.abi >= 6) {
    out.attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    out.attr_size = sizeof out.attr;
    out.scoped = true;
  }
  for (const auto& [paths, access] : {std::pair{&rules.read, kRead}, std::pair{&rules.run, kRun}}) {
    for (const std::string& path : *paths) {
      struct stat st;
      if (stat(path.c_str(), &st) == 0) {
        out.paths.push_back({path, access & out.attr.handled_access_fs});
      } else {
        out.missing.push_back(path);
      }
    }
  }
  if (out.network) {
    out.ports.push_back({kNetConnectTcp, static_cast<uint64_t>(rules.connect_port)});
    out.ports.push_back({kNetBindTcp, static_cast<uint64_t>(rules.bind_port)});
  }
  // Built once here, so that a rule the kernel refuses is reported now, by
  // the node, not by a child that can only end.
  const char* failed = nullptr;
  int err = 0;
  int fd = Build(out, &failed, &err);
  if (fd < 0) {
    if (failed != nullptr) {
      return code::Err::New(std::string("Landlock rule for ") + failed + ": " + strerror(err));
    }
    return code::Err::New(std::string("landlock ruleset: ") + strerror(err));
  }
  close(fd);
  return out;
}

int RestrictSelf(const LandlockRuleset& r) {
  int err = 0;
  int fd = Build(r, nullptr, &err);
  if (fd < 0) return err;
  err = AddPath(fd, "/proc/self", kRead);
  if (err == 0 && syscall(SYS_landlock_restrict_self, fd, 0) != 0) err = errno;
  close(fd);
  return err;
}

}  // namespace tarvik::confine
