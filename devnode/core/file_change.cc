// FileChange: a program file's stamp and the settling of a new version.
#include "devnode/core/file_change.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::devnode {

FileStamp StampOf(const std::string& path) {
  FileStamp stamp;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  stamp.runnable = S_ISREG(st.st_mode) && st.st_size > 0 && ::access(path.c_str(), X_OK) == 0;
  return stamp;
}

bool FileChange::Look(const FileStamp& seen, Clock::time_point now) {
  if (seen == answered_) {
    // Back as it was (a rebuild that changed nothing, or undone): nothing new.
    candidate_.reset();
    return false;
  }
  if (!candidate_ || !(*candidate_ == seen)) {
    // Changed since the last look: still being written, perhaps.
    candidate_ = seen;
    candidate_since_ = now;
    return false;
  }
  if (now - candidate_since_ < settle_ || !seen.runnable) return false;
  answered_ = seen;
  candidate_.reset();
  return true;
}

}  // namespace tarvik::devnode
