// WaitFor: for devnode's tests, waits until `done` holds, looking again every
// millisecond; false when `timeout` passes first.
//
//   ASSERT_TRUE(WaitFor([&] { return node->Restarts("c") == 1; }));
#pragma once

#include <chrono>
#include <thread>

namespace tarvik::devnode {

template <typename Fn>
bool WaitFor(Fn done, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace tarvik::devnode
