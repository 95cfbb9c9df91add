// The state file: contract state in one table of (contract, key, value) and
// the node's records in another of (kind, key, value), keys as BLOBs so that
// SQLite orders them byte by byte, exactly as the in-memory store does.
//
// Durability: the file runs in WAL mode with synchronous=NORMAL. A commit
// is in the WAL (the operating system's cache of it) when Commit returns,
// so a devnode that is killed loses nothing it committed; only a crash of
// the machine or a power loss can lose the last commits, those not yet
// synced by a checkpoint, and the file then holds the state as of an
// earlier commit, whole. Commits are not synced one by one: a sync costs
// more than a whole call.
//
// Snapshots are copies of both tables inside the file, made and restored in
// one transaction each: their cost grows with the size of the state.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "devnode/store/state_file.h"
#include "devnode/store/state_store.h"
#include "sync/mutex.h"

namespace tarvik::devnode {
namespace {

// Failure: a store failure on its way out of the statement that met it.
// Each operation of the store catches it and answers it as its Err, so none
// leaves this file.
struct Failure {
  code::Err err;
};

[[noreturn]] void Throw(sqlite3* db, int rc) {
  int primary = rc & 0xff;
  bool busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  std::string what = std::string("state file: ") + sqlite3_errmsg(db);
  // Only another program can hold the file this long: devnode holds it
  // for itself alone.
  if (busy) {
    what +=
        " (another program is writing to the state file, a sqlite3 shell say: end its "
        "transaction or close it, then call again)";
  }
  throw Failure{StoreFailure(what, busy)};
}

// Statement: prepared once, reset after every use.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
    if (rc != SQLITE_OK) Throw(db, rc);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Use: one execution; binds are cleared and the statement reset when it
  // goes out of scope, so that it holds no read lock on the file.
  class Use {
   public:
    explicit Use(Statement& s) : s_(s) {}
    ~Use() {
      sqlite3_reset(s_.stmt_);
      sqlite3_clear_bindings(s_.stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& Bind(int i, std::string_view bytes) {
      // A zero-length blob must still bind as a blob, not as NULL.
      sqlite3_bind_blob(s_.stmt_, i, bytes.empty() ? "" : bytes.data(),
                        static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Use& BindText(int i, std::string_view text) {
      sqlite3_bind_text(s_.stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Use& BindInt(int i, int64_t v) {
      sqlite3_bind_int64(s_.stmt_, i, v);
      return *this;
    }
    // Step: true while a row is ready.
    bool Step() {
      int rc = sqlite3_step(s_.stmt_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      Throw(s_.db_, rc);
    }
    std::string Column(int i) {
      const void* p = sqlite3_column_blob(s_.stmt_, i);
      int n = sqlite3_column_bytes(s_.stmt_, i);
      return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
    }
    int64_t ColumnInt(int i) { return sqlite3_column_int64(s_.stmt_, i); }

   private:
    Statement& s_;
  };

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteStore : public StateStore {
 public:
  explicit SqliteStore(const std::string& path) : lock_fd_(OpenAndLock(path)) {
    try {
      CheckStateFile(lock_fd_, path);
      Open(path);
    } catch (...) {
      Close();
      throw;
    }
  }
  ~SqliteStore() override { Close(); }

  code::Result<std::optional<std::string>> Get(std::string_view contract,
                                               std::string_view key) override {
    sync::MutexLock lock(&mu_);
    return Answered([&]() TARVIK_REQUIRES(mu_) -> std::optional<std::string> {
      Statement::Use q(*get_);
      q.BindText(1, contract).Bind(2, key);
      if (!q.Step()) return std::nullopt;
      return q.Column(0);
    });
  }

  code::Result<std::vector<Item>> Range(std::string_view contract, std::string_view start,
                                        std::string_view limit, size_t cap) override {
    sync::MutexLock lock(&mu_);
    return Answered([&]() TARVIK_REQUIRES(mu_) {
      std::vector<Item> out;
      Statement::Use q(limit.empty() ? *range_open_ : *range_);
      q.BindText(1, contract).Bind(2, start).BindInt(4, static_cast<int64_t>(cap));
      if (!limit.empty()) q.Bind(3, limit);
      while (q.Step()) out.emplace_back(q.Column(0), q.Column(1));
      return out;
    });
  }

  code::Result<std::vector<std::string>> Contracts() override {
    sync::MutexLock lock(&mu_);
    return Answered([&]() TARVIK_REQUIRES(mu_) {
      std::vector<std::string> out;
      Statement::Use q(*contracts_);
      while (q.Step()) out.push_back(q.Column(0));
      return out;
    });
  }

  code::Result<std::optional<std::string>> Record(std::string_view kind,
                                                  std::string_view key) override {
    sync::MutexLock lock(&mu_);
    return Answered([&]() TARVIK_REQUIRES(mu_) -> std::optional<std::string> {
      Statement::Use q(*record_);
      q.BindText(1, kind).Bind(2, key);
      if (!q.Step()) return std::nullopt;
      return q.Column(0);
    });
  }

  code::Result<std::vector<Item>> Records(std::string_view kind) override {
    sync::MutexLock lock(&mu_);
    return Answered([&]() TARVIK_REQUIRES(mu_) {
      std::vector<Item> out;
      Statement::Use q(*records_);
      q.BindText(1, kind);
      while (q.Step()) out.emplace_back(q.Column(0), q.Column(1));
      return out;
    });
  }

  code::Err Commit(const Batch& batch) override {
    if (batch.empty()) return code::Err();
    sync::MutexLock lock(&mu_);
    try {
      Transaction([&]() TARVIK_REQUIRES(mu_) {
        Write(batch.state, *put_, *delete_);
        Write(batch.records, *put_record_, *delete_record_);
      });
    } catch (const Failure& failure) {
      return failure.err;
    }
    return code::Err();
  }

  code::Result<int64_t> Snapshot() override {
    sync::MutexLock lock(&mu_);
    return Answered([&]() TARVIK_REQUIRES(mu_) {
      int64_t id = 0;
      Transaction([&]() TARVIK_REQUIRES(mu_) {
        Exec("INSERT INTO snapshots DEFAULT VALUES");
        id = sqlite3_last_insert_rowid(db_);
        for (Statement* s : {snapshot_state_.get(), snapshot_records_.get()}) {
          Statement::Use u(*s);
          u.BindInt(1, id).Step();
        }
      });
      return id;
    });
  }

  code::Result<bool> Revert(int64_t id) override {
    sync::MutexLock lock(&mu_);
    return Answered([&]() TARVIK_REQUIRES(mu_) { return RevertLocked(id); });
  }

 private:
  // Answered: what `body` answers, or the store failure it met.
  template <typename Fn, typename T = std::invoke_result_t<Fn&>>
  code::Result<T> Answered(Fn body) TARVIK_REQUIRES(mu_) {
    try {
      return body();
    } catch (const Failure& failure) {
      return failure.err;
    }
  }

  bool RevertLocked(int64_t id) TARVIK_REQUIRES(mu_) {
    bool found = false;
    Transaction([&]() TARVIK_REQUIRES(mu_) {
      {
        Statement::Use q(*has_snapshot_);
        found = q.BindInt(1, id).Step();
      }
      if (!found) return;
      Exec("DELETE FROM state");
      Exec("DELETE FROM records");
      for (Statement* s : {revert_state_.get(), revert_records_.get(), drop_state_.get(),
                           drop_records_.get(), drop_snapshots_.get()}) {
        Statement::Use u(*s);
        u.BindInt(1, id).Step();
      }
    });
    return found;
  }

  void Open(const std::string& path) {
    // NOFOLLOW again: the path could have been swapped for a link since it
    // was checked.
    int rc = sqlite3_open_v2(path.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      throw std::runtime_error("cannot open state file " + path + ": " + msg);
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    try {
      // The WAL, and the file itself, are synced at checkpoints, not at
      // every commit (see the top of this file).
      std::string mode;
      sqlite3_exec(
          db_, "PRAGMA journal_mode=WAL",
          [](void* out, int, char** values, char**) {
            if (values[0] != nullptr) *static_cast<std::string*>(out) = values[0];
            return 0;
          },
          &mode, nullptr);
      if (mode != "wal") throw std::runtime_error("cannot use write-ahead logging");
      Exec("PRAGMA synchronous=NORMAL");
      // One transaction: a devnode killed meanwhile leaves all the tables
      // or none.
      Exec(
          "BEGIN;"
          "CREATE TABLE IF NOT EXISTS state ("
          " contract TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
          " PRIMARY KEY (contract, key)) WITHOUT ROWID;"
          "CREATE TABLE IF NOT EXISTS records ("
          " kind TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
          " PRIMARY KEY (kind, key)) WITHOUT ROWID;"
          "CREATE TABLE IF NOT EXISTS snapshots (id INTEGER PRIMARY KEY AUTOINCREMENT);"
          "CREATE TABLE IF NOT EXISTS snapshot_state ("
          " snap INTEGER NOT NULL, contract TEXT NOT NULL, key BLOB NOT NULL,"
          " value BLOB NOT NULL, PRIMARY KEY (snap, contract, key)) WITHOUT ROWID;"
          "CREATE TABLE IF NOT EXISTS snapshot_records ("
          " snap INTEGER NOT NULL, kind TEXT NOT NULL, key BLOB NOT NULL,"
          " value BLOB NOT NULL, PRIMARY KEY (snap, kind, key)) WITHOUT ROWID;"
          "COMMIT");
    } catch (const Failure& failure) {
      throw std::runtime_error("cannot use state file " + path + ": " + FailureText(failure.err));
    } catch (const std::exception& e) {
      throw std::runtime_error("cannot use state file " + path + ": " + e.what());
    }
    auto prepare = [&](const char* sql) { return std::make_unique<Statement>(db_, sql); };
    get_ = prepare("SELECT value FROM state WHERE contract = ?1 AND key = ?2");
    range_ = prepare(
        "SELECT key, value FROM state WHERE contract = ?1 AND key >= ?2 AND key < ?3"
        " ORDER BY key LIMIT ?4");
    range_open_ = prepare(
        "SELECT key, value FROM state WHERE contract = ?1 AND key >= ?2 ORDER BY key LIMIT ?4");
    contracts_ = prepare("SELECT DISTINCT contract FROM state ORDER BY contract");
    put_ = prepare("INSERT OR REPLACE INTO state (contract, key, value) VALUES (?1, ?2, ?3)");
    delete_ = prepare("DELETE FROM state WHERE contract = ?1 AND key = ?2");
    record_ = prepare("SELECT value FROM records WHERE kind = ?1 AND key = ?2");
    records_ = prepare("SELECT key, value FROM records WHERE kind = ?1 ORDER BY key");
    put_record_ = prepare("INSERT OR REPLACE INTO records (kind, key, value) VALUES (?1, ?2, ?3)");
    delete_record_ = prepare("DELETE FROM records WHERE kind = ?1 AND key = ?2");
    snapshot_state_ =
        prepare("INSERT INTO snapshot_state SELECT ?1, contract, key, value FROM state");
    snapshot_records_ =
        prepare("INSERT INTO snapshot_records SELECT ?1, kind, key, value FROM records");
    has_snapshot_ = prepare("SELECT 1 FROM snapshots WHERE id = ?1");
    revert_state_ = prepare(
        "INSERT INTO state SELECT contract, key, value FROM snapshot_state WHERE snap = ?1");
    revert_records_ = prepare(
        "INSERT INTO records SELECT kind, key, value FROM snapshot_records WHERE snap = ?1");
    drop_state_ = prepare("DELETE FROM snapshot_state WHERE snap > ?1");
    drop_records_ = prepare("DELETE FROM snapshot_records WHERE snap > ?1");
    drop_snapshots_ = prepare("DELETE FROM snapshots WHERE id > ?1");
  }

  void Close() {
    for (auto* s :
         {&get_, &range_, &range_open_, &contracts_, &put_, &delete_, &record_, &records_,
          &put_record_, &delete_record_, &snapshot_state_, &snapshot_records_, &has_snapshot_,
          &revert_state_, &revert_records_, &drop_state_, &drop_records_, &drop_snapshots_}) {
      s->reset();
    }
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the flock
    lock_fd_ = -1;
  }

  static void Write(const std::map<std::string, WriteSet, std::less<>>& spaces, Statement& put,
                    Statement& del) {
    for (const auto& [name, writes] : spaces) {
      for (const auto& [key, value] : writes) {
        if (value) {
          Statement::Use u(put);
          u.BindText(1, name).Bind(2, key).Bind(3, *value).Step();
        } else {
          Statement::Use u(del);
          u.BindText(1, name).Bind(2, key).Step();
        }
      }
    }
  }

  // Transaction: runs `body` inside one write transaction; rolls back and
  // rethrows when anything in it fails.
  template <typename Fn>
  void Transaction(Fn body) TARVIK_REQUIRES(mu_) {
    Exec("BEGIN IMMEDIATE");
    try {
      body();
      Exec("COMMIT");
    } catch (...) {
      if (sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
  }

  void Exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Throw(db_, rc);
  }

  // The connection is opened without SQLite's own locking (NOMUTEX): mu_
  // makes its users, and those of its prepared statements, take turns. They
  // are made in the constructor, before any other thread sees the store.
  sync::Mutex mu_;
  int lock_fd_ = -1;
  sqlite3* db_ TARVIK_PT_GUARDED_BY(mu_) = nullptr;
  TARVIK_PT_GUARDED_BY(mu_)
  std::unique_ptr<Statement> get_, range_, range_open_, contracts_, put_, delete_, record_,
      records_, put_record_, delete_record_, snapshot_state_, snapshot_records_, has_snapshot_,
      revert_state_, revert_records_, drop_state_, drop_records_, drop_snapshots_;
};

}  // namespace

code::Result<std::unique_ptr<StateStore>> OpenSqliteStore(const std::string& path) {
  try {
    return std::unique_ptr<StateStore>(std::make_unique<SqliteStore>(path));
  } catch (const Failure& failure) {
    return code::Err::New(FailureText(failure.err));
  } catch (const std::exception& e) {
    return code::Err::New(e.what());
  }
}

}  // namespace tarvik::devnode
