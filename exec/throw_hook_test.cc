/*
 * Checks that a handler gets the stack of the very throw it is handling, and an empty trace when
 * that throw is not among the records its thread keeps. The records outlive a test, so
 * ResetThrowTrace runs before each scenario; otherwise throws left over on the same thread could
 * still be found. Traces are compared with each other or with empty, so nothing depends on
 * particular addresses.
 */
#include "exec/throw_hook.h"

#include <gtest/gtest.h>

#include <exception>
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
  EXPECT_TRUE(LastThrowTrace().empty());
  ThrowAndCatch();
  EXPECT_FALSE(LastThrowTrace().empty());
  ResetThrowTrace();
  EXPECT_TRUE(LastThrowTrace().empty());
}

TEST(ThrowHookTest, EachThreadKeepsItsOwnTrace) {
  ResetThrowTrace();
  std::thread other([] {
    ThrowAndCatch();
    EXPECT_FALSE(LastThrowTrace().empty());
  });
  other.join();
  // Still empty although the other thread has thrown, since the ring is thread-local.
  EXPECT_TRUE(LastThrowTrace().empty());
}

TEST(ThrowHookTest, HandledExceptionFindsItsOwnThrowAmongLaterOnes) {
  ResetThrowTrace();
  try {
    throw std::logic_error("escaping");
  } catch (const std::exception&) {
    std::vector<void*> own = CurrentExceptionThrowTrace();
    ASSERT_FALSE(own.empty());
    // Later throws inside the handler do not change which trace is this
    // exception's, while they stay within the kept records.
    for (int i = 1; i < kThrowRecords; ++i) ThrowAndCatch();
    EXPECT_EQ(CurrentExceptionThrowTrace(), own);
    EXPECT_NE(LastThrowTrace(), own);
  }
}

TEST(ThrowHookTest, NoTraceRatherThanAnotherExceptionsTrace) {
  struct Case {
    const char* name;
    void (*run)();
  } cases[] = {
      {"nothing being handled", [] { EXPECT_TRUE(CurrentExceptionThrowTrace().empty()); }},
      {"pushed out by later throws",
       [] {
         try {
           throw std::logic_error("escaping");
         } catch (const std::exception&) {
           // With four records, the handled throw sits in slot 0 and the four later ones take
           // slots 1, 2, 3 and 0, overwriting it. One throw fewer would leave it findable.
           for (int i = 0; i < kThrowRecords; ++i) ThrowAndCatch();
           EXPECT_TRUE(CurrentExceptionThrowTrace().empty());
         }
       }},
      {"thrown on another thread",
       [] {
         std::exception_ptr caught;
         std::thread other([&caught] {
           try {
             throw std::logic_error("elsewhere");
           } catch (...) {
             // Keeps the exception object alive after its thread has ended, so it can be rethrown
             // here.
             caught = std::current_exception();
           }
         });
         other.join();
         ThrowAndCatch();  // a throw of this thread, which is not the one handled
         try {
           std::rethrow_exception(caught);
         } catch (const std::exception&) {
           EXPECT_TRUE(CurrentExceptionThrowTrace().empty());
         }
       }},
      {"made without a throw",
       [] {
         // Leaves a std::runtime_error record whose freed memory the next exception may reuse; the
         // differing type keeps the two apart.
         ThrowAndCatch();
         try {
           std::rethrow_exception(std::make_exception_ptr(std::logic_error("never thrown")));
         } catch (const std::exception&) {
           EXPECT_TRUE(CurrentExceptionThrowTrace().empty());
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetThrowTrace();
    c.run();
  }
}

TEST(ThrowHookTest, RethrowKeepsTheFirstThrowsTrace) {
  ResetThrowTrace();
  std::vector<void*> first;
  try {
    try {
      throw std::logic_error("first");
    } catch (const std::exception&) {
      first = CurrentExceptionThrowTrace();
      // Makes another throw the newest record, so the outer handler finds the first trace by its
      // object, not by recency.
      ThrowAndCatch();
      throw;
    }
  } catch (const std::exception&) {
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(CurrentExceptionThrowTrace(), first);
  }
}

}  // namespace
}  // namespace tarvik::exec
