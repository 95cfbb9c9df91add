#include "exec/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tarvik::exec {

std::string LogLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += text;
  return line;
}

void Log(std::string_view text) {
  std::string line = LogLine(text);
  line += '\n';
  // One write for the whole line; a short write (rare on a pipe under
  // PIPE_BUF) goes on from where it stopped.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace tarvik::exec
