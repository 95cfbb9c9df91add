// TracerOf reads the TracerPid line of /proc/PID/status.
#include "devnode/core/debugger.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tarvik::devnode {

pid_t TracerOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(10)));
  }
  return 0;
}

bool WaitForTracer(pid_t pid, const std::function<bool()>& stopped) {
  // A person starts the debugger: a tenth of a second is soon enough.
  while (TracerOf(pid) == 0) {
    if (stopped() || ::kill(pid, 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace tarvik::devnode
