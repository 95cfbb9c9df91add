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

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};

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

}  // namespace

int LandlockAbi() {
  long abi = CreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : static_cast<int>(abi);
}

code::Result<LandlockRuleset> PrepareLandlock(const LandlockRules& rules) {
  LandlockRuleset out;
  out.abi = LandlockAbi();
  if (out.abi == 0) return out;
  RulesetAttr attr{};
  attr.handled_access_fs = FsRights(out.abi);
  size_t size = sizeof attr.handled_access_fs;
  if (out.abi >= 4) {
    attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
    out.network = true;
  }
  if (out.abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
    out.scoped = true;
  }
  long fd = CreateRuleset(&attr, size, 0);
  if (fd < 0) {
    return code::Err::New(std::string("landlock_create_ruleset: ") + strerror(errno));
  }
  out.fd = static_cast<int>(fd);
  auto fail = [&](const std::string& what, int err) -> code::Err {
    close(out.fd);
    return code::Err::New("Landlock rule for " + what + ": " + strerror(err));
  };
  for (const auto& [paths, access] : {std::pair{&rules.read, kRead}, std::pair{&rules.run, kRun}}) {
    for (const std::string& path : *paths) {
      int err = AddPath(out.fd, path.c_str(), access & attr.handled_access_fs);
      if (err == ENOENT) {
        out.missing.push_back(path);
      } else if (err != 0) {
        return fail(path, err);
      }
    }
  }
  if (out.network) {
    for (const auto& [port, access] :
         {std::pair{rules.connect_port, kNetConnectTcp}, std::pair{rules.bind_port, kNetBindTcp}}) {
      NetPortAttr net{access, static_cast<uint64_t>(port)};
      if (syscall(SYS_landlock_add_rule, out.fd, kRuleNetPort, &net, 0) != 0) {
        return fail("TCP port " + std::to_string(port), errno);
      }
    }
  }
  return out;
}

int AddProcSelf(int ruleset_fd) { return AddPath(ruleset_fd, "/proc/self", kRead); }

int RestrictSelf(int ruleset_fd) {
  long rc = syscall(SYS_landlock_restrict_self, ruleset_fd, 0);
  int err = rc == 0 ? 0 : errno;
  close(ruleset_fd);
  return err;
}

}  // namespace tarvik::confine
