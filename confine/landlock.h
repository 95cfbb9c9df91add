// Landlock: the part of the confinement that limits which files a program
// reads and which TCP ports it binds and connects to, on kernels that offer
// it (the ABI version is read at run time; each version adds rights, and
// the ruleset handles every right the running kernel knows).
//
//   Result<LandlockRuleset> r = PrepareLandlock(rules);  // parent: allocates
//   ... fork, or clone with a shared address space ...
//   RestrictSelf(*r);                                    // child: system calls only
//
// Each child builds a ruleset of its own from the prepared rules: a
// ruleset is one kernel object behind every copy of its descriptor, so a
// rule one child added (its own /proc/<pid>) would hold in every later
// child's too.
//
// Files: nothing is writable anywhere; the paths of `read` (files or
// directories, each with what lies beneath) are readable, and those of
// `run` readable and executable. Network (ABI 4 and later): TCP connect to
// `connect_port` only, bind to `bind_port` only (0: an ephemeral port).
// Scopes (ABI 6 and later): no signal to, and no abstract Unix socket of, a
// process outside the program's own domain.
#pragma once

#include <cstddef>
#include <cstdint>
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
  int abi = 0;  // the kernel's Landlock ABI version (0: none)
  bool network = false;
  bool scoped = false;
  std::vector<std::string> missing;  // paths of the rules that do not exist here

  // What RestrictSelf builds: the rights the ruleset handles (as the kernel
  // reads them, `attr_size` bytes), the path rules and the port rules.
  struct Attr {
    uint64_t handled_access_fs = 0;
    uint64_t handled_access_net = 0;  // ABI 4
    uint64_t scoped = 0;              // ABI 6
  } attr;
  size_t attr_size = 0;
  struct PathRule {
    std::string path;
    uint64_t access = 0;
  };
  std::vector<PathRule> paths;
  struct PortRule {
    uint64_t access = 0;
    uint64_t port = 0;
  };
  std::vector<PortRule> ports;
};

// LandlockAbi: the running kernel's Landlock ABI version, 0 without it.
int LandlockAbi();

// PrepareLandlock: the ruleset, its rules added. A path that does not exist
// is skipped and listed in `missing`; any other failure is an error.
code::Result<LandlockRuleset> PrepareLandlock(const LandlockRules& rules);

// RestrictSelf: builds the ruleset `r` describes, with a rule that lets the
// calling process read its own /proc/<pid> (which only the child can name),
// and enforces it on the calling thread (in a child just started: the whole
// process). Needs no_new_privs. 0 or an errno. System calls only: no
// allocation, no lock; writes nothing but its own stack (and errno).
int RestrictSelf(const LandlockRuleset& r);

}  // namespace tarvik::confine
