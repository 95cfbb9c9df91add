// Landlock: the part of the confinement that limits which files a program
// reads and which TCP ports it binds and connects to, on kernels that offer
// it (the ABI version is read at run time; each version adds rights, and
// the ruleset handles every right the running kernel knows).
//
//   Result<LandlockRuleset> r = PrepareLandlock(rules);  // parent: allocates
//   ... fork ...
//   AddProcSelf(r->fd); RestrictSelf(r->fd);             // child: system calls only
//
// Files: nothing is writable anywhere; the paths of `read` (files or
// directories, each with what lies beneath) are readable, and those of
// `run` readable and executable. Network (ABI 4 and later): TCP connect to
// `connect_port` only, bind to `bind_port` only (0: an ephemeral port).
// Scopes (ABI 6 and later): no signal to, and no abstract Unix socket of, a
// process outside the program's own domain.
#pragma once

#include <string>
#include <vector>

#include "tarvik/err.h"

namespace tarvik::confine {

struct LandlockRules {
  std::vector<std::string> read;
  std::vector<std::string> run;
  int connect_port = 0;
  int bind_port = 0;
};

struct LandlockRuleset {
  int fd = -1;  // the ruleset, close-on-exec; -1 when the kernel has no Landlock
  int abi = 0;  // the kernel's Landlock ABI version (0: none)
  bool network = false;
  bool scoped = false;
  std::vector<std::string> missing;  // paths of the rules that do not exist here
};

// LandlockAbi: the running kernel's Landlock ABI version, 0 without it.
int LandlockAbi();

// PrepareLandlock: the ruleset, its rules added. A path that does not exist
// is skipped and listed in `missing`; any other failure is an error.
code::Result<LandlockRuleset> PrepareLandlock(const LandlockRules& rules);

// AddProcSelf: lets the calling process read its own /proc/<pid>, which
// only the child can name. 0 or an errno. Async-signal-safe.
int AddProcSelf(int ruleset_fd);

// RestrictSelf: enforces the ruleset on the calling thread (in a child just
// forked: the whole process) and closes it. Needs no_new_privs. 0 or an
// errno. Async-signal-safe.
int RestrictSelf(int ruleset_fd);

}  // namespace tarvik::confine
