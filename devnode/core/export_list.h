// ListExports: the methods a contract program exports, asked of the program
// itself without a node.
//
//   code::Result<std::vector<std::string>> names = ListExports(path, 3s);
//   // "Initialize", "Propose", "Tally", "Vote"
//
// The program is started with TARVIK_LIST_EXPORTS=1 and none of the other
// TARVIK_* variables, its standard output read (at most kMaxBytes) and its
// standard error dropped. A program of this runtime prints the names and
// exits at once (see <tarvik/serve.h>). One built with an older runtime
// finds no node address and exits with status 2; any other program that is
// still running at `timeout` is killed. Either way the answer says why there
// are no names, for a person. The program is not asked again here: callers
// that ask often keep the answer. With `confinement` (prepared for `path`),
// the program is asked confined, as it runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tarvik/err.h"

namespace tarvik::confine {
class Confinement;
}

namespace tarvik::devnode {

constexpr size_t kMaxExportListBytes = 64 * 1024;

code::Result<std::vector<std::string>> ListExports(const std::string& path,
                                                   std::chrono::milliseconds timeout,
                                                   confine::Confinement* confinement = nullptr);

}  // namespace tarvik::devnode
