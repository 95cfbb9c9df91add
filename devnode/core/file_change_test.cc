// FileChange: a new version of a program file is answered once, only after
// it has stopped changing and can be run; StampOf sees what a rebuild does.
#include "devnode/core/file_change.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tarvik::devnode {
namespace {

using namespace std::chrono_literals;

// Device and change time stay 0 and the inode is fixed, so two stamps made here differ just by
// size (with the write time taken from it) or by `runnable`. Version(200) made twice compares
// equal, which is how a case says that the file did not change.
FileStamp Version(off_t size, bool runnable = true) {
  FileStamp s;
  s.exists = true;
  s.inode = 7;
  s.size = size;
  s.modified_ns = size;  // a different write time with each size
  s.runnable = runnable;
  return s;
}

// One step of a scripted watch: at `at` after the start the watcher sees `seen`, and that one call
// must return `answer`. The times count from the start of the case, not from the step before.
struct Look {
  std::chrono::milliseconds at;
  FileStamp seen;
  bool answer;
};

struct Case {
  const char* what;
  std::vector<Look> looks;
};

TEST(FileChangeTest, AnswersASettledRunnableVersionOnce) {
  const FileStamp running = Version(100);
  const Case cases[] = {
      {"unchanged: never", {{0ms, running, false}, {1000ms, running, false}}},
      {"a new version, once it has settled",
       {{0ms, Version(200), false},
        {400ms, Version(200), false},
        {500ms, Version(200), true},
        {1000ms, Version(200), false}}},
      {"written in steps: the settle time counts from the last step",
       {{0ms, Version(10), false},
        {300ms, Version(150), false},
        {600ms, Version(200), false},
        {900ms, Version(200), false},
        {1100ms, Version(200), true}}},
      {"not executable yet (the linker's last step): waits for the mode",
       {{0ms, Version(200, false), false},
        {600ms, Version(200, false), false},
        {700ms, Version(200), false},
        {1200ms, Version(200), true}}},
      {"removed (a clean build): nothing to start",
       {{0ms, FileStamp{}, false}, {900ms, FileStamp{}, false}}},
      {"back to the running version before it settled: nothing new",
       {{0ms, Version(200), false}, {300ms, running, false}, {900ms, running, false}}},
      {"a version that was answered is not answered again, the next one is",
       {{0ms, Version(200), false},
        {500ms, Version(200), true},
        {2000ms, Version(200), false},
        {2100ms, Version(300), false},
        {2600ms, Version(300), true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh object for each case, since Look carries the answered version and the candidate from
    // one call to the next.
    FileChange change(running);
    // Look uses only differences between the times it is given, so the clock's epoch serves as the
    // start and no case has to sleep.
    const auto start = FileChange::Clock::time_point{};
    for (const Look& look : c.looks) {
      EXPECT_EQ(change.Look(look.seen, start + look.at), look.answer) << "at " << look.at.count();
    }
  }
}

TEST(FileChangeTest, StampOfSeesARewriteARenameAndTheMode) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("file-change-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path program = dir / "program";
  auto write = [](const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is set and before a stamp is taken.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(p, fs::perms::owner_all);
  };
  write(program, "v1");
  FileStamp v1 = StampOf(program);
  EXPECT_TRUE(v1.exists);
  EXPECT_TRUE(v1.runnable);
  // Rewritten in place (same inode).
  write(program, "v2, longer");
  FileStamp v2 = StampOf(program);
  // The sizes differ (2 and 10 bytes), so the stamps differ even when both writes fall within one
  // tick of the file system's clock.
  EXPECT_NE(v1, v2);
  // Replaced by rename: another inode.
  write(dir / "program.new", "v3");
  // Both files exist until the rename, so they cannot have the same inode number.
  fs::rename(dir / "program.new", program);
  FileStamp v3 = StampOf(program);
  EXPECT_NE(v2.inode, v3.inode);
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(StampOf(program).runnable);
  // This file gets the execute bit from `write`, so its size alone makes it not runnable.
  write(dir / "empty", "");
  EXPECT_FALSE(StampOf(dir / "empty").runnable);
  EXPECT_FALSE(StampOf(dir).runnable);
  EXPECT_FALSE(StampOf(dir / "missing").exists);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvik::devnode
