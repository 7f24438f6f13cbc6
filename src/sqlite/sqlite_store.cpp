#include "sqlite/sqlite_store.h"

#include <sqlite3.h>

#include "common/utf8.h"

namespace tarnwell {

namespace {

constexpr std::string_view kPrefix = "SQLite error: ";
constexpr int kBusyTimeoutMs = 5000;

StoreError sql_error(std::string_view description) {
  return from_reason(std::string(kPrefix) + std::string(description));
}
StoreError sql_error(sqlite3* db) { return sql_error(sqlite3_errmsg(db)); }

// A prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3* db) : db_(db) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool prepared() const { return stmt_ != nullptr; }

  Result<void> prepare(std::string_view sql) {
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
        SQLITE_OK) {
      return nesk::unexpected(sql_error(db_));
    }
    return {};
  }

  // Binds text with its exact byte length, so NUL and any other byte survive.
  Result<void> bind(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) !=
        SQLITE_OK) {
      return nesk::unexpected(sql_error(db_));
    }
    return {};
  }

  // True while a row is available.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return nesk::unexpected(sql_error(db_));
  }

  Result<void> run() {
    auto r = step();
    if (!r) return nesk::forward_error(r);
    return {};
  }

  // Makes the statement ready to run again with new parameters.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // Column `i` of the current row, which must be valid UTF-8 text.
  Result<std::string> text(int i, std::string_view what) {
    if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) {
      return nesk::unexpected(sql_error(std::string("stored ") + std::string(what) + " is not text"));
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    std::string out(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    if (auto bad = validate_utf8(out)) {
      return nesk::unexpected(sql_error(std::string("stored ") + std::string(what) +
                                        " is not valid UTF-8: " + describe(*bad)));
    }
    return out;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

Result<void> exec(sqlite3* db, std::string_view sql) {
  Statement stmt(db);
  if (auto r = stmt.prepare(sql); !r) return r;
  return stmt.run();
}

constexpr std::string_view kWriteSql = "REPLACE INTO store VALUES (?,?)";
constexpr std::string_view kDeleteSql = "DELETE FROM store WHERE key = ?";

Result<void> write_pair(Statement& stmt, std::string_view key, std::string_view value) {
  if (auto r = stmt.bind(1, key); !r) return r;
  if (auto r = stmt.bind(2, value); !r) return r;
  auto r = stmt.run();
  stmt.reset();
  return r;
}

Result<void> delete_key(Statement& stmt, std::string_view key) {
  if (auto r = stmt.bind(1, key); !r) return r;
  auto r = stmt.run();
  stmt.reset();
  return r;
}

// Key patterns use `*` for any run; LIKE uses `%`. Nothing else changes.
std::string to_like(std::string_view pattern) {
  std::string out(pattern);
  for (char& c : out) {
    if (c == '*') c = '%';
  }
  return out;
}

StoreError not_initialized() { return from_reason("Db not initialized"); }

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::create(std::string_view filename) {
  if (filename.empty()) return fail("filename is empty");
  const std::string name(filename);
  if (name.find('\0') != std::string::npos) {
    return nesk::unexpected(sql_error("file name contains a NUL character"));
  }
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    StoreError error = sql_error(std::string(db ? sqlite3_errmsg(db) : "out of memory") + ": " + name);
    sqlite3_close(db);
    return nesk::unexpected(std::move(error));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (auto r = exec(db, "CREATE TABLE IF NOT EXISTS store (key TEXT PRIMARY KEY, value TEXT)"); !r) {
    sqlite3_close(db);
    return nesk::forward_error(r);
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(db));
}

SqliteStore::~SqliteStore() { sqlite3_close_v2(db_); }

Result<sqlite3*> SqliteStore::open_db() {
  if (db_ == nullptr) return nesk::unexpected(not_initialized());
  return db_;
}

Result<std::optional<std::string>> SqliteStore::get(std::string_view key) {
  auto db = open_db();
  if (!db) return nesk::forward_error(db);
  Statement stmt(*db);
  if (auto r = stmt.prepare("SELECT value FROM store WHERE key = ?"); !r) return nesk::forward_error(r);
  if (auto r = stmt.bind(1, key); !r) return nesk::forward_error(r);
  auto row = stmt.step();
  if (!row) return nesk::forward_error(row);
  if (!*row) return std::optional<std::string>();
  auto value = stmt.text(0, "value");
  if (!value) return nesk::forward_error(value);
  return std::optional<std::string>(std::move(*value));
}

Result<std::int32_t> SqliteStore::set(std::string_view key, std::string_view value) {
  auto db = open_db();
  if (!db) return nesk::forward_error(db);
  Statement stmt(*db);
  if (auto r = stmt.prepare(kWriteSql); !r) return nesk::forward_error(r);
  if (auto r = write_pair(stmt, key, value); !r) return nesk::forward_error(r);
  return static_cast<std::int32_t>(sqlite3_changes(*db));
}

Result<void> SqliteStore::remove(std::string_view key) {
  auto db = open_db();
  if (!db) return nesk::forward_error(db);
  Statement stmt(*db);
  if (auto r = stmt.prepare(kDeleteSql); !r) return r;
  return delete_key(stmt, key);
}

Result<std::vector<std::string>> SqliteStore::findKeys(std::string_view key,
                                                       std::optional<std::string_view> not_key) {
  auto db = open_db();
  if (!db) return nesk::forward_error(db);
  const std::string like = to_like(key);
  const std::string not_like = not_key ? to_like(*not_key) : std::string();
  Statement stmt(*db);
  auto prepared = stmt.prepare(not_key ? "SELECT key FROM store WHERE key LIKE ? AND key NOT LIKE ?"
                                       : "SELECT key FROM store WHERE key LIKE ?");
  if (!prepared) return nesk::forward_error(prepared);
  if (auto r = stmt.bind(1, like); !r) return nesk::forward_error(r);
  if (not_key) {
    if (auto r = stmt.bind(2, not_like); !r) return nesk::forward_error(r);
  }
  std::vector<std::string> keys;
  for (;;) {
    auto row = stmt.step();
    if (!row) return nesk::forward_error(row);
    if (!*row) break;
    auto text = stmt.text(0, "key");
    if (!text) return nesk::forward_error(text);
    keys.push_back(std::move(*text));
  }
  return keys;
}

Result<void> SqliteStore::doBulk(const std::vector<BulkObject>& ops) {
  auto db = open_db();
  if (!db) return nesk::forward_error(db);
  if (auto r = exec(*db, "BEGIN DEFERRED"); !r) return r;
  // Each statement is prepared once for the batch, on first use, and finalized at its end.
  Statement write(*db);
  Statement erase(*db);
  auto ready = [](Statement& stmt, std::string_view sql) {
    return stmt.prepared() ? Result<void>() : stmt.prepare(sql);
  };
  Result<void> outcome;
  for (const BulkObject& op : ops) {
    if (op.type == "set") {
      outcome = ready(write, kWriteSql);
      if (outcome) outcome = write_pair(write, op.key, *op.value);  // the reader ensured a value
    } else {
      outcome = ready(erase, kDeleteSql);
      if (outcome) outcome = delete_key(erase, op.key);
    }
    if (!outcome) break;
  }
  if (outcome) outcome = exec(*db, "COMMIT");
  if (!outcome && sqlite3_get_autocommit(*db) == 0) {
    (void)exec(*db, "ROLLBACK");
  }
  return outcome;
}

Result<void> SqliteStore::close() {
  sqlite3* db = db_;
  db_ = nullptr;
  if (db == nullptr) return {};
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, nullptr)) {
    sqlite3_finalize(s);
  }
  if (sqlite3_close(db) != SQLITE_OK) {
    StoreError error = sql_error(db);
    sqlite3_close_v2(db);  // releases the handle once nothing uses it any more
    return nesk::unexpected(std::move(error));
  }
  return {};
}

}  // namespace tarnwell
