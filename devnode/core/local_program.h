// Starting a contract program on this machine against a node.
//
//   auto p = StartProgram(path, server.address(), {{"TARVIK_PING_TIMEOUT", "300"}});
//   if (!p.ok()) Fail(p.err().text());  // why it did not start, for a person
//   invoker.Invoke({p->port, "points", p->child->pid()}, ...);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "confine/confinement.h"
#include "devnode/core/child_process.h"
#include "devnode/core/file_change.h"
#include "tarvik/err.h"

namespace tarvik::devnode {

// FreePort: a TCP port of 127.0.0.1 that nothing listened on a moment ago
// (0 when none could be found). Another process can take it before it is
// used; StartProgram does not rely on it.
int FreePort();

// ListeningPorts: the TCP ports on which process `pid` listens (from its
// open files and /proc/net/tcp and tcp6).
std::vector<int> ListeningPorts(pid_t pid);

// Describe: an exit status for a person ("exited with status 2").
std::string Describe(const ExitStatus& status);

struct StartedProgram {
  std::unique_ptr<ChildProcess> child;
  int port = 0;  // where it serves NativeCode
  // The program file as it was just before the start: a file replaced
  // since then (a rebuild) is another program than the one running.
  FileStamp stamp;
};

// PrepareConfinement: the confinement of program `path` run against the node
// at `chain_addr` (its TCP port is the one the program may connect to), with
// the launcher's defaults and the files of `also_read` readable on top (a
// library a twin preloads); prepared once and used for every start of it.
code::Result<std::unique_ptr<confine::Confinement>> PrepareConfinement(
    const std::string& path, const std::string& chain_addr,
    const std::vector<std::string>& also_read = {});

// StartProgram: starts `path` with TARVIK_CHAIN_ADDR = `chain_addr`,
// TARVIK_CODE_PORT = 0 (a port of the system's choice, read back from the
// program's listening socket, so no other process can take it between a
// choice and the program's bind) and the extra variables of `env`, and waits
// until it answers Ping. A program that exits or stays silent until
// `timeout` is stopped and reported with its last lines of standard error.
// With `confinement` (PrepareConfinement of the same path and address), the
// program runs confined from its first instruction. `reverse_env`: its
// environment in reverse order (see ChildProcess::Start).
code::Result<StartedProgram> StartProgram(
    const std::string& path, const std::string& chain_addr,
    const std::map<std::string, std::string>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10),
    confine::Confinement* confinement = nullptr, bool reverse_env = false);

}  // namespace tarvik::devnode
