#include "exec/stack_dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "code/utf8.h"

// A contract's own code: outside the runtime's namespaces.
namespace author_code {
[[gnu::noinline]] void Operation() { throw std::runtime_error("from the operation"); }
}  // namespace author_code

namespace tarvik::exec {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Internal linkage: the dynamic symbol table does not name it, only the
// file's full symbol table does. Tells the caller the line of its throw.
[[gnu::noinline]] void InternalThrower(int& line) {
  line = __LINE__ + 1;
  throw std::runtime_error("boom on purpose");
}

#ifdef TARVIK_TEST_DEBUG_INFO
// Inlined into its caller, so the frame is the caller's: the dump tells
// both lines.
[[gnu::always_inline]] inline void InlinedThrower(int& line) {
  line = __LINE__ + 1;
  throw std::logic_error("inlined");
}
[[gnu::noinline]] void CallsInlinedThrower(int& inner, int& outer) {
  outer = __LINE__ + 1;
  InlinedThrower(inner);
}
#endif

struct NotAStdException {
  int code;
};
[[gnu::noinline]] void ThrowNonStd() { throw NotAStdException{7}; }

// The text of frame #n of the dump's first stack, without its "  #n ".
std::string FrameLine(const std::string& dump, int n) {
  std::string mark = "  #" + std::to_string(n) + " ";
  size_t at = dump.find(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return dump.substr(at, dump.find('\n', at) - at);
}

// Checks what every dump must be, whatever it holds.
void ExpectWellFormed(const std::string& dump) {
  EXPECT_LE(dump.size(), kStackDumpLimit);
  EXPECT_TRUE(code::IsValidUTF8(dump));
  // No absolute path: no word starts with "/".
  EXPECT_FALSE(std::regex_search(dump, std::regex(R"((^|[\s("'=])/)"))) << dump;
  // No absolute address: no hex number as large as where modules, stacks and
  // heaps are mapped (0x55..., 0x7f... with 12 digits); offsets into modules
  // are far smaller, though a sanitizer's build may reach 0x7f0a04.
  EXPECT_FALSE(std::regex_search(dump, std::regex("0x[0-9a-f]{9,}"))) << dump;
}

TEST(StackDumpTest, DumpOpensWithTheExceptionThenItsThrowSite) {
  int line = 0;
  ResetThrowTrace();
  try {
    InternalThrower(line);
  } catch (const std::exception&) {
    std::string dump = DumpAfterThrow(kStackDumpLimit);
    ExpectWellFormed(dump);
    EXPECT_THAT(dump, StartsWith("std::runtime_error: boom on purpose\nthread ")) << dump;
    EXPECT_THAT(dump, HasSubstr("(failing; stack where the exception was thrown):\n")) << dump;
    std::string top = FrameLine(dump, 0);
    EXPECT_THAT(top, StartsWith("exec_runner_test+0x")) << dump;
    EXPECT_THAT(top, HasSubstr("InternalThrower(int&)+0x")) << dump;
#ifdef TARVIK_TEST_DEBUG_INFO
    EXPECT_THAT(top, HasSubstr(" stack_dump_test.cc:" + std::to_string(line))) << dump;
#endif
  }
}

#ifdef TARVIK_TEST_DEBUG_INFO
TEST(StackDumpTest, InlinedThrowShowsBothLines) {
  int inner = 0;
  int outer = 0;
  ResetThrowTrace();
  try {
    CallsInlinedThrower(inner, outer);
  } catch (const std::exception&) {
    std::string dump = DumpAfterThrow(kStackDumpLimit);
    ExpectWellFormed(dump);
    std::string top = FrameLine(dump, 0);
    EXPECT_THAT(top, HasSubstr("CallsInlinedThrower(int&, int&)+0x")) << dump;
    EXPECT_THAT(top, HasSubstr(" stack_dump_test.cc:" + std::to_string(inner) +
                               " (inlined into stack_dump_test.cc:" + std::to_string(outer) + ")"))
        << dump;
  }
}
#endif

TEST(StackDumpTest, ExceptionIsNamedByTypeAndText) {
  struct Case {
    const char* name;
    void (*run)();
    const char* first_line;
  } cases[] = {
      {"std", [] { throw std::out_of_range("past the end"); }, "std::out_of_range: past the end"},
      {"not std", [] { ThrowNonStd(); }, "tarvik::exec::(anonymous namespace)::NotAStdException"},
      {"int", [] { throw 42; }, "int"},
      {"bad UTF-8 in the text",
       [] {
         throw std::runtime_error(
             "a\xff"
             "b");
       },
       "std::runtime_error: a\xef\xbf\xbd"
       "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetThrowTrace();
    try {
      c.run();
    } catch (...) {
      std::string dump = DumpAfterThrow(kStackDumpLimit);
      ExpectWellFormed(dump);
      EXPECT_EQ(dump.substr(0, dump.find('\n')), c.first_line);
      EXPECT_THAT(dump, HasSubstr("where the exception was thrown"));
    }
  }
}

TEST(StackDumpTest, LongTextIsCutSoTheFramesStayInTheDump) {
  ResetThrowTrace();
  try {
    throw std::runtime_error(std::string(100000, 'x'));
  } catch (const std::exception&) {
    std::string dump = DumpAfterThrow(kStackDumpLimit);
    ExpectWellFormed(dump);
    EXPECT_THAT(dump, HasSubstr(" [cut]\nthread "));
    EXPECT_THAT(FrameLine(dump, 0), HasSubstr("LongTextIsCutSoTheFramesStayInTheDump")) << dump;
  }
}

TEST(StackDumpTest, DumpIsBoundedAndListsOtherThreads) {
  std::promise<void> done;
  std::thread other([gate = done.get_future()] { gate.wait(); });
  ResetThrowTrace();
  ASSERT_EQ(setenv("TARVIK_FULL_STACK", "1", 1), 0);
  std::string dump = DumpAfterThrow(kStackDumpLimit);
  std::string small = DumpAfterThrow(100);
  ASSERT_EQ(unsetenv("TARVIK_FULL_STACK"), 0);
  done.set_value();
  other.join();
  ExpectWellFormed(dump);
  EXPECT_THAT(dump, StartsWith("unknown exception\n"));
  EXPECT_THAT(dump,
              HasSubstr("trace at the throw unavailable; stack where the failure was caught"));
  EXPECT_THAT(dump, HasSubstr("(frames not walked)"));
  EXPECT_LE(small.size(), 100u);
  EXPECT_TRUE(code::IsValidUTF8(small));
}

// The frames from the throw to the contract's own outermost frame are
// shown; the dispatch beyond it (std::function, the runtime, the thread's
// start) is one line, unless TARVIK_FULL_STACK=1. By default the dump holds
// nothing that differs from one process to the next (no thread id, no list
// of the other threads), since every node must answer a failed call alike;
// TARVIK_FULL_STACK=1 lists the other threads on one line. No final newline.
TEST(StackDumpTest, FramesBeyondTheContractsOwnAreFolded) {
  auto dump_on_a_thread = [] {
    std::string dump;
    std::thread t([&dump] {
      std::function<void()> operation = author_code::Operation;
      ResetThrowTrace();
      try {
        operation();
      } catch (const std::exception&) {
        dump = DumpAfterThrow(kStackDumpLimit);
      }
    });
    t.join();
    return dump;
  };
  std::promise<void> done;
  std::thread other([gate = done.get_future()] { gate.wait(); });
  std::string folded = dump_on_a_thread();
  ASSERT_EQ(setenv("TARVIK_FULL_STACK", "1", 1), 0);
  std::string full = dump_on_a_thread();
  ASSERT_EQ(unsetenv("TARVIK_FULL_STACK"), 0);
  done.set_value();
  other.join();

  ExpectWellFormed(folded);
  EXPECT_THAT(folded, StartsWith("std::runtime_error: from the operation\nthread \"")) << folded;
  EXPECT_THAT(FrameLine(folded, 0), HasSubstr("author_code::Operation()")) << folded;
  EXPECT_THAT(folded, EndsWith(" of the runtime, the C++ library and gRPC (TARVIK_FULL_STACK=1 "
                               "shows them)"))
      << folded;
  EXPECT_THAT(folded, Not(HasSubstr("other threads"))) << folded;
  EXPECT_THAT(full, HasSubstr("\nother threads (frames not walked): ")) << full;
  EXPECT_THAT(folded, Not(HasSubstr("_M_run"))) << folded;
  EXPECT_THAT(folded, Not(HasSubstr("libc.so"))) << folded;
  EXPECT_NE(folded.back(), '\n');

  EXPECT_THAT(full, HasSubstr("_M_run")) << full;
  EXPECT_THAT(full, HasSubstr("libc.so")) << full;
  EXPECT_THAT(full, Not(HasSubstr("TARVIK_FULL_STACK=1 shows them"))) << full;
}

TEST(StackDumpTest, FrameNamesModuleFunctionAndLine) {
  std::vector<void*> frames = CaptureStack();
  ASSERT_FALSE(frames.empty());
  std::string line = FormatFrames({frames[0]});
  ExpectWellFormed(line);
  // A function of this program that only the full symbol table names.
  EXPECT_THAT(line, StartsWith("  #0 exec_runner_test+0x")) << line;
  EXPECT_THAT(line, HasSubstr("FrameNamesModuleFunctionAndLine")) << line;
#ifdef TARVIK_TEST_DEBUG_INFO
  EXPECT_THAT(line, HasSubstr(" stack_dump_test.cc:")) << line;
#endif
  EXPECT_EQ(FormatFrames({nullptr}), "  #0 ??\n");
}

TEST(StackDumpTest, CurrentThreadDumpNamesTheCaller) {
  std::string dump = CurrentThreadDump();
  ExpectWellFormed(dump);
  EXPECT_THAT(dump, StartsWith("thread "));
  EXPECT_THAT(dump, HasSubstr("[running]:\n"));
  EXPECT_THAT(dump, HasSubstr("CurrentThreadDumpNamesTheCaller")) << dump;
}

}  // namespace
}  // namespace tarvik::exec
