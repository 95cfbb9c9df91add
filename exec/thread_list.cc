/*
 * Reads thread ids and names from /proc/self/task, which has one directory per thread; when a
 * directory or file cannot be opened, the result is empty rather than an error.
 */
#include "exec/thread_list.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace tarvik::exec {

long CurrentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

std::string ThreadName(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<long> OtherThreadIds() {
  std::vector<long> tids;
  long self = CurrentThreadId();
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    long tid = strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol finds no digits, and the caller's own id.
    if (end != entry->d_name && *end == '\0' && tid != self) tids.push_back(tid);
  }
  closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

}  // namespace tarvik::exec
