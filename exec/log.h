// Log: the runtime's log lines on standard error.
//
//   exec::Log("ping timeout");  // "2024/05/01 13:04:05 ping timeout\n"
//
// Each line is written with one write() call so that lines from several
// threads never interleave. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::exec {

// Log: writes "YYYY/MM/DD HH:MM:SS <text>\n" (local time) to standard error.
void Log(std::string_view text);

// LogLine: the line Log writes for `text` at the current time, without the
// final newline (for tests).
std::string LogLine(std::string_view text);

}  // namespace tarvik::exec
