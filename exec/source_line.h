// The source file and line of a code address in this process, read from the
// DWARF line table of the module that holds it (elfutils' libdw).
//
//   if (auto at = FindSourceLine(return_address - 1)) Print(at->file, at->line);
//
// libdw (libdw.so.1, with the compression libraries it needs) is loaded
// when the first line is looked up, not linked: a contract program starts
// with as few shared libraries as it can, and most never make a dump. Where
// the library is missing, no line is found.
//
// Only the module's own file is read: a module without debug information
// answers nothing, and no separate debug file is looked for, so a failing
// call never reaches out to a debug-info server. The modules of the process
// are listed once and listed again when an address lies outside all of
// them (a library loaded since). Thread-safe: one lock around the lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::exec {

// SourceLine: where an instruction was compiled from. File names are base
// names: a full path would tell the reader of a dump how the build machine's
// folders are laid out. When the instruction belongs to code inlined into
// the function that holds it, `file`:`line` is in the inlined code and
// `outer_file`:`outer_line` is where the function that holds it calls that
// code; otherwise `outer_line` is 0.
struct SourceLine {
  std::string file;
  int line = 0;
  std::string outer_file;
  int outer_line = 0;
};

// FindSourceLine: the source line of the instruction at `pc`; nullopt when
// no module holds `pc` or its module has no line table for it. For a return
// address, pass the address minus one, which lies inside the call.
std::optional<SourceLine> FindSourceLine(uintptr_t pc);

// BaseName: the last part of a path, the form in which stack lines name files.
std::string BaseName(const char* path);

}  // namespace tarvik::exec
