// FreedMemory: gives the pages the allocator holds free back to the system
// after a burst, on the serve loop's tick.
//
//   FreedMemory freed;              // at start-up: the resident set now
//   ... each second: freed.Tick();
//
// The framework's threads allocate from allocator arenas of their own,
// which the allocator does not shrink by itself once a burst has been freed
// (say, thousands of streams a peer opened and reset at once): the program
// would keep the burst's peak resident for good, and a peer repeating it
// would grow the program each time. Giving the pages back walks every free
// chunk (up to a tenth of a second after a large burst, with the arenas
// locked), so it is done only when the resident set has grown by
// kSlackBytes since start-up or since the last time, and at most every
// kTicksBetweenWalks ticks while it stays above start-up plus the slack;
// never while the program is at its usual size.
#pragma once

#include <cstdint>

namespace tarvik::driver::native {

class FreedMemory {
 public:
  static constexpr int64_t kSlackBytes = 16 * 1024 * 1024;
  // While the program stays above its start-up size plus the slack, the
  // walk is repeated this often (in ticks), so that what a burst left in
  // use at one walk and freed later goes back too.
  static constexpr int kTicksBetweenWalks = 10;

  FreedMemory();

  // Tick: returns the free pages when the resident set is past the mark;
  // true when it did.
  bool Tick();

 private:
  // ResidentBytes: this process's resident set (0 when it cannot be read).
  static int64_t ResidentBytes();

  int64_t baseline_;  // resident at start-up
  int64_t mark_;      // past this, the next tick gives pages back
  int ticks_since_walk_ = 0;
};

}  // namespace tarvik::driver::native
