// FileChange: tells when a program file has a new version that is ready to
// run, from looks at its metadata (no read of the file, no inotify).
//
//   FileChange change(StampOf(path));
//   every so often:
//     if (change.Look(StampOf(path), now)) { restart it; change.Accept(...); }
//
// A rebuild writes a program in several steps (the linker truncates the
// file, then writes it piece by piece) or writes a new file and renames it
// over the old one; either shows as a stamp (device, inode, size, change
// times) that differs from the running version's. A new version is ready
// once its stamp has stayed the same at every look for `settle` and it is a
// non-empty executable regular file. Each version is answered once: one
// that fails to start is not tried again until the file changes again.
//
// Not thread-safe; one watcher owns it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarvik::devnode {

struct FileStamp {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;  // st_mtime
  int64_t changed_ns = 0;   // st_ctime: a chmod or rename shows here
  bool runnable = false;    // a non-empty regular file this process may execute

  bool operator==(const FileStamp&) const = default;
};

// StampOf: the stamp of `path` now (exists false when it cannot be looked at).
FileStamp StampOf(const std::string& path);

class FileChange {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSettle{500};

  explicit FileChange(FileStamp running, std::chrono::milliseconds settle = kSettle)
      : answered_(running), settle_(settle) {}

  // Look: true when `seen` (looked at `now`) is a new version, unchanged
  // for the settle time and runnable, that was not answered before.
  bool Look(const FileStamp& seen, Clock::time_point now);

 private:
  FileStamp answered_;                  // the version last answered (or running)
  std::optional<FileStamp> candidate_;  // a new version seen, and since when
  Clock::time_point candidate_since_{};
  std::chrono::milliseconds settle_;
};

}  // namespace tarvik::devnode
