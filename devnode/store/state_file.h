// The state file before SQLite opens it: made or opened without following a
// link, locked for one devnode, and checked to be empty or a state file that
// devnode made. Each throws std::runtime_error with a message for a person
// (what is wrong, and what to do). Internal to the SQLite store.
#pragma once

#include <string>

namespace tarvik::devnode {

// How long a statement waits for another user of the file (a sqlite3 shell
// reading it, say) before it fails as busy.
constexpr int kBusyTimeoutMs = 2000;

// OpenAndLock: the file itself, opened without following a symbolic link,
// created 0600, and locked for this process alone (flock, which SQLite's
// own POSIX locks do not disturb); its descriptor.
int OpenAndLock(const std::string& path);

// CheckStateFile: refuses, before anything is written to it, a file that is
// neither empty (a new state file) nor a state file that devnode made.
void CheckStateFile(int fd, const std::string& path);

}  // namespace tarvik::devnode
