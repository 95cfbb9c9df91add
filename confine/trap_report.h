// InstallTrapReport: makes a SIGSYS raised by the confinement's seccomp
// filter print the name of the forbidden system call before the program
// dies, so that a node shows "forbidden system call ptrace: ..." and not a
// bare "killed by signal 31".
//
// The filter is installed by the launcher before exec, but a signal handler
// does not survive exec, so the program itself must install this one: the
// runtime does so while it starts (driver/serve.cc). A SIGSYS that comes
// before that, or in a program not built on the runtime, still stops the
// program, only without the line.
#pragma once

namespace tarvik::confine {

// The line written on standard error, with the call's name (or its number
// when the table has none) in place of %s; one write(2), then the program
// ends by SIGSYS.
inline constexpr char kTrapLinePrefix[] = "forbidden system call ";
inline constexpr char kTrapLineSuffix[] =
    ": the program is confined and stops here (see docs/confinement.md)\n";

void InstallTrapReport();

}  // namespace tarvik::confine
