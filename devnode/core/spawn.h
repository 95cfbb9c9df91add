// Spawn: starts a program as a child of this process, confined or not, the
// one way devnode starts every program (to serve, or to list its exports).
//
//   std::vector<std::string> env = ChildEnvironment({{"TARVIK_CHAIN_ADDR", addr}});
//   code::Result<pid_t> pid = Spawn(path, {}, env, {.err = pipe_end}, confinement);
//   if (!pid.ok()) ... pid.err().text() says why (no path in it: callers add it) ...
//
// The child's standard input is /dev/null. Unconfined, posix_spawn starts
// it. Confined, a child that shares this process's memory until its exec
// (as posix_spawn's does) applies the confinement and execs the program
// itself (confine/confinement.h), so the limits bind the program from its
// first instruction; a child that cannot apply them writes the step that
// failed to its standard error and exits with 127.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tarvik/err.h"

namespace tarvik::confine {
class Confinement;
}

namespace tarvik::devnode {

// ChildEnvironment: this process's environment without its TARVIK_*
// variables (a program is told only what its node means it to hear), plus
// `extra` (an empty value is set as empty).
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra);

struct SpawnStreams {
  int out = -1;  // the child's standard output; -1: this process's
  int err = -1;  // the child's standard error; -1: /dev/null
};

// Spawn: the child's process id, or why it could not be started.
// `confinement`, when given, was prepared for `path` and outlives the call.
code::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args,
                          const std::vector<std::string>& env, SpawnStreams streams,
                          confine::Confinement* confinement);

}  // namespace tarvik::devnode
