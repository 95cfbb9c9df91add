/*
 * Looks up a function of the running program itself, at its first byte and one byte in, and checks
 * that files yielding no symbols give no hit.
 */
#include "exec/elf_symbols.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik::exec {
namespace {

using ::testing::HasSubstr;

// Internal linkage, so only the full symbol table names it.
[[gnu::noinline]] int InternalFunction(int x) { return x * 3 + 1; }

TEST(ElfSymbolsTest, FindsInternalFunctionsOfThisProgram) {
  auto addr = reinterpret_cast<uintptr_t>(&InternalFunction);
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(addr), &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  struct Case {
    uintptr_t addr;
    uintptr_t offset;
  } cases[] = {{addr, 0}, {addr + 1, 1}};
  for (const Case& c : cases) {
    auto hit = FindFunctionSymbol(info.dli_fname, base, c.addr);
    ASSERT_TRUE(hit.has_value()) << c.offset;
    // The table holds the mangled name, so only a part of it is compared.
    EXPECT_THAT(hit->name, HasSubstr("InternalFunction")) << c.offset;
    EXPECT_EQ(hit->offset, c.offset);
  }
}

TEST(ElfSymbolsTest, UnreadableModuleNamesNothing) {
  EXPECT_FALSE(FindFunctionSymbol("/nonexistent/module.so", 0, 0x1000).has_value());
  // This file opens, but procfs reports its size as 0, so it fails at the size check rather than
  // at open.
  EXPECT_FALSE(FindFunctionSymbol("/proc/self/status", 0, 0x1000).has_value());
}

}  // namespace
}  // namespace tarvik::exec
