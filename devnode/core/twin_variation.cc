#include "devnode/core/twin_variation.h"

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "confine/confinement.h"

namespace tarvik::devnode {
namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : v;
}

// Tasks: the thread ids of process `pid`.
std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    closedir(d);
  }
  return out;
}

// LastCpu: the CPU a thread last ran on (field 39 of its stat), or -1.
int LastCpu(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are counted from
  // its closing parenthesis (field 2 ends there, field 3 follows).
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int n = 3; n <= 39 && fields >> field; ++n) {
    if (n == 39) return std::atoi(field.c_str());
  }
  return -1;
}

}  // namespace

TwinVariation MakeTwinVariation(const std::string& faketime) {
  TwinVariation v;
  // Far from any zone a machine is likely set to, and from each other.
  std::string tz = EnvOr("TZ", "");
  v.env["TZ"] = tz == "UTC-14" ? "UTC+12" : "UTC-14";
  std::string lc = EnvOr("LC_ALL", "");
  v.env["LC_ALL"] = lc == "C" ? "C.UTF-8" : "C";
  v.summary = "TZ=" + v.env["TZ"] + ", LC_ALL=" + v.env["LC_ALL"];
  if (confine::Unavailable() != nullptr) {
    // A sanitizer's run-time must be the first library the loader maps; a
    // preloaded one ahead of it stops the program at start.
    v.summary +=
        ", the clock as it is (a sanitizer build: nothing is preloaded ahead of its "
        "run-time)";
  } else if (!faketime.empty() && access(faketime.c_str(), R_OK) == 0) {
    v.preload = faketime;
    std::string preload = EnvOr("LD_PRELOAD", "");
    v.env["LD_PRELOAD"] = preload.empty() ? faketime : faketime + ":" + preload;
    v.env["FAKETIME"] = "+1d";
    // Timers and deadlines (gRPC's) run on the monotonic clock: left alone.
    v.env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    v.summary += ", the clock a day ahead";
  } else {
    v.summary += ", the clock as it is (" + faketime +
                 " not found: install libfaketime for a clock difference)";
  }
  v.env["TARVIK_TWIN_PADDING"] = std::string(3000, 'x');
  v.summary += ", the environment reversed and larger, another CPU, a fresh process";
  return v;
}

int MoveToOtherCpu(pid_t twin, pid_t first) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 2) return -1;
  std::map<int, int> ran;
  for (pid_t tid : Tasks(first)) {
    if (int cpu = LastCpu(first, tid); cpu >= 0) ++ran[cpu];
  }
  int busiest = -1, most = 0;
  for (const auto& [cpu, threads] : ran) {
    if (threads > most) busiest = cpu, most = threads;
  }
  int chosen = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && chosen < 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed) && cpu != busiest) chosen = cpu;
  }
  if (chosen < 0) return -1;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(chosen, &one);
  bool bound = false;
  for (pid_t tid : Tasks(twin)) bound = sched_setaffinity(tid, sizeof(one), &one) == 0 || bound;
  return bound ? chosen : -1;
}

}  // namespace tarvik::devnode
