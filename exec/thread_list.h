// The threads of this process, by kernel thread id and name, as
// /proc/self/task lists them.
//
//   for (long tid : OtherThreadIds()) Print(tid, ThreadName(tid));
//
// A listing is a snapshot: threads may start or end right after it.
#pragma once

#include <string>
#include <vector>

namespace tarvik::exec {

// CurrentThreadId: the kernel thread id of the calling thread.
long CurrentThreadId();

// ThreadName: the name of thread `tid` of this process (its comm, at most
// 15 bytes, set by the thread or inherited); empty when the thread is gone.
std::string ThreadName(long tid);

// OtherThreadIds: the ids of the process's threads other than the caller,
// ascending.
std::vector<long> OtherThreadIds();

}  // namespace tarvik::exec
