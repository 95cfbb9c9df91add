#include "driver/native/panic.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "exec/stack_dump.h"

namespace tarvik::driver::native {

void Panic(std::string_view text) {
  std::string out = "panic: ";
  out += text;
  out += "\n\n";
  out += exec::CurrentThreadDump();
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  _exit(2);
}

}  // namespace tarvik::driver::native
