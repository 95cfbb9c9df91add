#include "devnode/store/state_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik::devnode {
namespace {

// HolderOf: " (pid N)" for the process that holds the flock on the file of
// `st`, from /proc/locks; "" when it cannot be told.
std::string HolderOf(const struct stat& st) {
  char inode[64];
  std::snprintf(inode, sizeof(inode), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string number, type, advisory, mode, pid, id;
    if (in >> number >> type >> advisory >> mode >> pid >> id && type == "FLOCK" && id == inode) {
      return " (pid " + pid + ")";
    }
  }
  return "";
}

}  // namespace

int OpenAndLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) {
      throw std::runtime_error("cannot open state file " + path +
                               ": it is a symbolic link; give the path of the file itself");
    }
    throw std::runtime_error("cannot open state file " + path + ": " + std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("cannot open state file " + path + ": not a regular file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw std::runtime_error("state file " + path + " is in use by another devnode" +
                               HolderOf(st));
    }
    throw std::runtime_error("cannot lock state file " + path + ": " + std::strerror(err));
  }
  return fd;
}

namespace {

// The tables of a state file and their columns, as Open makes them.
struct Table {
  const char* name;
  std::vector<std::string> columns;
};
const std::vector<Table>& StateTables() {
  static const std::vector<Table> kTables = {
      {"state", {"contract", "key", "value"}},
      {"records", {"kind", "key", "value"}},
      {"snapshots", {"id"}},
      {"snapshot_state", {"snap", "contract", "key", "value"}},
      {"snapshot_records", {"snap", "kind", "key", "value"}},
  };
  return kTables;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// NotAStateFile: why the file at `path` is refused, and what to do.
[[noreturn]] void NotAStateFile(const std::string& path, const std::string& what) {
  throw std::runtime_error("cannot use " + path + " as a state file: " + what +
                           "; devnode left it as it was. Give --state a new path (devnode makes "
                           "the file) or the state file of an earlier devnode");
}

}  // namespace

// CheckStateFile: refuses, before anything is written to it, a file that is
// neither empty (a new state file) nor a state file that devnode made:
// opening one would switch it to WAL and add tables to it. The file is read
// through a read-only connection that never checkpoints, so its bytes stay
// as they are whatever it holds.
void CheckStateFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    throw std::runtime_error("cannot read state file " + path + ": " + std::strerror(errno));
  }
  if (st.st_size == 0) return;
  static constexpr char kMagic[] = "SQLite format 3";  // and its NUL: 16 bytes
  char header[sizeof kMagic] = {};
  ssize_t n = ::pread(fd, header, sizeof header, 0);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    NotAStateFile(path, "it is not a SQLite database");
  }
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(db, sqlite3_close);
  auto fail = [&](int code) {
    throw std::runtime_error("cannot read state file " + path + ": " +
                             (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code)));
  };
  if (rc != SQLITE_OK) fail(rc);
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Every table, index, view and trigger must be one of devnode's tables.
  std::vector<std::string> foreign;
  std::vector<std::string> wrong;
  {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(
        db, "SELECT type, name FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*' ORDER BY name", -1,
        &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> query(stmt, sqlite3_finalize);
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      const Table* mine = nullptr;
      for (const Table& t : StateTables()) {
        if (type == "table" && name == t.name) mine = &t;
      }
      if (mine == nullptr) {
        foreign.push_back(type + " " + name);
        continue;
      }
      std::vector<std::string> columns;
      sqlite3_stmt* info = nullptr;
      std::string sql = "SELECT name FROM pragma_table_info(?1) ORDER BY cid";
      if (int prepared = sqlite3_prepare_v2(db, sql.c_str(), -1, &info, nullptr);
          prepared != SQLITE_OK) {
        fail(prepared);
      }
      std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> info_query(info, sqlite3_finalize);
      sqlite3_bind_text(info, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(info) == SQLITE_ROW) {
        columns.push_back(reinterpret_cast<const char*>(sqlite3_column_text(info, 0)));
      }
      if (columns != mine->columns) {
        wrong.push_back("its table " + name + " has the columns (" + Joined(columns) + "), not (" +
                        Joined(mine->columns) + ")");
      }
    }
    if (rc != SQLITE_DONE) fail(rc);
  }
  if (!foreign.empty()) {
    NotAStateFile(path,
                  "it is a SQLite database of another program (it holds " + Joined(foreign) + ")");
  }
  if (!wrong.empty())
    NotAStateFile(path, "it is a SQLite database of another program: " + wrong[0]);
}

}  // namespace tarvik::devnode
