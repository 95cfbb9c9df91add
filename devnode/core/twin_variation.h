// TwinVariation: how a twin of a contract program (a second process that
// runs a call again, for the determinism check) is made to differ from the
// program that ran the call first: another TZ and LC_ALL, the clock a day
// ahead (libfaketime preloaded, when it is installed: the programs' C
// library is shared), the environment in reverse order and a few kilobytes
// larger (which moves the initial stack on top of the address layout that
// ASLR already draws afresh for every process), and another CPU
// (MoveToOtherCpu, once the first run's CPU is known).
//
//   TwinVariation v = MakeTwinVariation();
//   StartProgram(path, addr, Merge(env, v.env), timeout, confinement, /*reverse_env=*/true);
//   MoveToOtherCpu(twin_pid, first_pid);
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace tarvik::devnode {

// Where Debian's libfaketime package puts the library.
constexpr char kFaketimeLibrary[] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

struct TwinVariation {
  std::map<std::string, std::string> env;  // set on top of the program's own
  std::string preload;                     // the library preloaded, or "" for none
  std::string summary;                     // what differs, for a person
};

// MakeTwinVariation: the differences from this process's environment (the
// first run inherits it). `faketime`: the library to preload for the clock.
TwinVariation MakeTwinVariation(const std::string& faketime = kFaketimeLibrary);

// MoveToOtherCpu: binds every thread of `twin` to an allowed CPU other than
// the one the threads of `first` ran on most; the CPU chosen, or -1 when
// there is only one to run on (or the binding failed).
int MoveToOtherCpu(pid_t twin, pid_t first);

}  // namespace tarvik::devnode
