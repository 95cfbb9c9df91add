#include "exec/throw_hook.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace tarvik::exec {
namespace {

void ThrowAndCatch() {
  try {
    throw std::runtime_error("x");
  } catch (const std::exception&) {
  }
}

TEST(ThrowHookTest, ThrowRecordsAndResetForgets) {
  ResetThrowTrace();
  EXPECT_TRUE(ThrowTrace().empty());
  ThrowAndCatch();
  EXPECT_FALSE(ThrowTrace().empty());
  ResetThrowTrace();
  EXPECT_TRUE(ThrowTrace().empty());
}

TEST(ThrowHookTest, EachThreadKeepsItsOwnTrace) {
  ResetThrowTrace();
  std::thread other([] {
    ThrowAndCatch();
    EXPECT_FALSE(ThrowTrace().empty());
  });
  other.join();
  EXPECT_TRUE(ThrowTrace().empty());
}

}  // namespace
}  // namespace tarvik::exec
