// NewProject: `devnode new NAME [DIR]` — writes a ready outside project for
// a contract named NAME: a CMake file that finds the installed runtime
// (find_package(tarvik)), a contract with one operation that reads and
// writes state, its unit test on the in-memory context, a devnode script
// with expect lines, and a README with the commands to build, test and run.
//
//   std::string err = WriteProject("tally", "tally", "/usr");
//   if (!err.empty()) ...   // nothing useful was written
//
// NAME is a lower-case word: a letter, then letters, digits or '_'. It names
// the files (tally.h, tally.cc, ...), the program (tally-contract) and the
// class (Tally). DIR must not exist or be an empty folder, so that nothing
// of the author's is ever overwritten.
#pragma once

#include <string>

namespace tarvik::devnode {

// ValidProjectName: empty when `name` can name a project, else why not.
std::string ValidProjectName(const std::string& name);

// WriteProject: writes the project into `dir`; `prefix` is the install
// prefix the README's build command names (empty: a placeholder). Answers
// empty on success, else the reason (and writes nothing when the name or
// the folder is refused).
std::string WriteProject(const std::string& name, const std::string& dir,
                         const std::string& prefix);

// NewProjectMain: the `new` subcommand; argv[0] is "new". Exit status.
int NewProjectMain(int argc, char** argv);

}  // namespace tarvik::devnode
