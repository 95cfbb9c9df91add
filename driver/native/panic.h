// Panic: ends the process at start-up. Writes "panic: <text>" and a trace of
// the calling thread to standard error in one write, then exits with status
// 2 at once: no log line, no clean-up, no destructors.
#pragma once

#include <string_view>

namespace tarvik::driver::native {

[[noreturn]] void Panic(std::string_view text);

}  // namespace tarvik::driver::native
