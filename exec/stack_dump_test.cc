#include "exec/stack_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "code/utf8.h"

namespace tarvik::exec {
namespace {

using ::testing::HasSubstr;

// Internal linkage: the dynamic symbol table does not name it, only the
// file's full symbol table does.
[[gnu::noinline]] void InternalThrower() { throw std::runtime_error("internal"); }

TEST(StackDumpTest, DumpIsBoundedAndListsOtherThreads) {
  std::promise<void> done;
  std::thread other([gate = done.get_future()] { gate.wait(); });
  ResetThrowTrace();
  std::string dump = DumpAfterThrow(kStackDumpLimit);
  std::string small = DumpAfterThrow(100);
  done.set_value();
  other.join();
  EXPECT_THAT(dump, HasSubstr("where the failure was caught"));
  EXPECT_THAT(dump, HasSubstr("(frames not walked)"));
  EXPECT_LE(small.size(), 100u);
  EXPECT_TRUE(code::IsValidUTF8(small));
}

TEST(StackDumpTest, DumpAfterAThrowShowsTheThrowSite) {
  ResetThrowTrace();
  try {
    InternalThrower();
  } catch (const std::exception&) {
    std::string dump = DumpAfterThrow(kStackDumpLimit);
    EXPECT_THAT(dump, HasSubstr("where the exception was thrown"));
    size_t first_frame = dump.find("#0 ");
    ASSERT_NE(first_frame, std::string::npos) << dump;
    EXPECT_THAT(dump.substr(first_frame, dump.find("#2 ") - first_frame),
                HasSubstr("InternalThrower"))
        << dump;
  }
}

TEST(StackDumpTest, InternalFunctionsAreNamedFromTheFullSymbolTable) {
  std::vector<void*> frames{reinterpret_cast<void*>(&InternalThrower)};
  std::string line = FormatFrames(frames);
  EXPECT_THAT(line, HasSubstr("InternalThrower()+0x0 (")) << line;
  EXPECT_THAT(line, ::testing::StartsWith("  #0 0x")) << line;
}

TEST(StackDumpTest, CurrentThreadDumpNamesTheCaller) {
  std::string dump = CurrentThreadDump();
  EXPECT_THAT(dump, ::testing::StartsWith("thread "));
  EXPECT_THAT(dump, HasSubstr("[running]:\n"));
  EXPECT_THAT(dump, HasSubstr("CurrentThreadDumpNamesTheCaller")) << dump;
}

}  // namespace
}  // namespace tarvik::exec
