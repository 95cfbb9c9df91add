// The state file: one table of (contract, key, value), keys as BLOBs so that
// SQLite orders them byte by byte, exactly as the in-memory store does.
#include <sqlite3.h>

#include <mutex>
#include <stdexcept>

#include "devnode/state_store.h"

namespace tarvik::devnode {
namespace {

// Owns one prepared statement for the length of a scope. Parameters are bound first, numbered from
// 1; then Step runs the query, and Column reads the current row, numbered from 0.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    // When prepare fails it leaves stmt_ null, so throwing here, where the destructor will not
    // run, leaks no statement.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("state file: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int i, std::string_view bytes) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive this call.
    sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  // The contract column is TEXT, and in SQLite a BLOB never equals a TEXT value, so names must be
  // bound as text and keys as blobs for a lookup to match.
  void BindText(int i, std::string_view text) {
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void BindInt(int i, int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // Step: true while a row is ready.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("state file: ") + sqlite3_errmsg(db_));
  }
  std::string Column(int i) {
    // SQLite answers a null pointer for a zero-length BLOB, so an empty value comes back as an
    // empty string.
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection shared by all threads: each public operation holds mu_ from its first statement
// to its last.
class SqliteStore : public StateStore {
 public:
  explicit SqliteStore(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // A failed open usually still yields a handle, which carries the message and has to be
      // closed. The message is copied out before that; a null handle means SQLite could not
      // allocate one.
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open state file " + path + ": " + msg);
    }
    Exec(
        "CREATE TABLE IF NOT EXISTS state ("
        " contract TEXT NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
        " PRIMARY KEY (contract, key)) WITHOUT ROWID");
  }
  ~SqliteStore() override { sqlite3_close(db_); }

  std::optional<std::string> Get(std::string_view contract, std::string_view key) override {
    std::lock_guard lock(mu_);
    Statement s(db_, "SELECT value FROM state WHERE contract = ?1 AND key = ?2");
    s.BindText(1, contract);
    s.Bind(2, key);
    if (!s.Step()) return std::nullopt;
    return s.Column(0);
  }

  std::vector<Item> Range(std::string_view contract, std::string_view start, std::string_view limit,
                          size_t cap) override {
    std::lock_guard lock(mu_);
    std::vector<Item> out;
    Statement s(db_, limit.empty()
                         ? "SELECT key, value FROM state WHERE contract = ?1 AND key >= ?2"
                           " ORDER BY key LIMIT ?4"
                         : "SELECT key, value FROM state WHERE contract = ?1 AND key >= ?2"
                           " AND key < ?3 ORDER BY key LIMIT ?4");
    s.BindText(1, contract);
    s.Bind(2, start);
    // The query without a limit has no ?3, but its highest parameter is ?4, so index 3 is still
    // valid to bind.
    s.Bind(3, limit);
    s.BindInt(4, static_cast<int64_t>(cap));
    while (s.Step()) out.emplace_back(s.Column(0), s.Column(1));
    return out;
  }

  void Apply(std::string_view contract, const WriteSet& writes) override {
    if (writes.empty()) return;
    std::lock_guard lock(mu_);
    // Outside the try block: if BEGIN fails there is no transaction to roll back.
    Exec("BEGIN IMMEDIATE");
    try {
      for (const auto& [key, value] : writes) {
        if (value) {
          // Finalised at the end of its branch, so no statement is still open when COMMIT runs.
          Statement s(db_,
                      "INSERT OR REPLACE INTO state (contract, key, value) VALUES (?1, ?2, ?3)");
          s.BindText(1, contract);
          s.Bind(2, key);
          s.Bind(3, *value);
          s.Step();
        } else {
          Statement s(db_, "DELETE FROM state WHERE contract = ?1 AND key = ?2");
          s.BindText(1, contract);
          s.Bind(2, key);
          s.Step();
        }
      }
      Exec("COMMIT");
    } catch (...) {
      // The result is ignored so that the caller gets the error that caused the rollback.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::vector<std::string> Contracts() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    Statement s(db_, "SELECT DISTINCT contract FROM state ORDER BY contract");
    while (s.Step()) out.push_back(s.Column(0));
    return out;
  }

 private:
  // Takes no lock itself: Apply already holds mu_, which is not recursive.
  void Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      // Copied before sqlite3_free releases the buffer.
      std::string msg = err ? err : "unknown error";
      sqlite3_free(err);
      throw std::runtime_error("state file: " + msg);
    }
  }

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<StateStore> OpenSqliteStore(const std::string& path) {
  return std::make_unique<SqliteStore>(path);
}

}  // namespace tarvik::devnode
