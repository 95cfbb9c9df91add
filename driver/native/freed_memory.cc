#include "driver/native/freed_memory.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tarvik::driver::native {

int64_t FreedMemory::ResidentBytes() {
  // The second number of statm: resident pages.
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  long long size = 0, resident = 0;
  int read = std::fscanf(statm, "%lld %lld", &size, &resident);
  std::fclose(statm);
  return read == 2 ? resident * sysconf(_SC_PAGESIZE) : 0;
}

FreedMemory::FreedMemory() : baseline_(ResidentBytes()), mark_(baseline_ + kSlackBytes) {}

bool FreedMemory::Tick() {
  ++ticks_since_walk_;
  int64_t resident = ResidentBytes();
  if (resident <= baseline_ + kSlackBytes) return false;
  // Past the mark, at once; above the baseline but under the mark, again
  // after a while: what was in use at the last walk (a backlog still being
  // worked off) may have been freed since.
  if (resident <= mark_ && ticks_since_walk_ < kTicksBetweenWalks) return false;
  malloc_trim(0);
  ticks_since_walk_ = 0;
  // What is still resident now is in use: the next walk waits until the
  // program grows as much again, or for kTicksBetweenWalks ticks.
  mark_ = std::max(baseline_, ResidentBytes()) + kSlackBytes;
  return true;
}

}  // namespace tarvik::driver::native
