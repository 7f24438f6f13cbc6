// The `SQLite` store's calls over one connection: kept prepared statements, findKeys through
// LIKE, and doBulk in one transaction.
#include "sqlite/sqlite_store.h"

#include <sqlite3.h>

#include "common/utf8.h"

namespace tarnwell {

namespace {

constexpr std::string_view kPrefix = "SQLite error: ";
constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kKeptValueBytes = 64 << 10;

StoreError sql_error(std::string_view description) {
  return from_reason(std::string(kPrefix) + std::string(description));
}
StoreError sql_error(sqlite3* db) { return sql_error(sqlite3_errmsg(db)); }

// A kept statement in use for one call. Leaving scope resets it and clears its bindings,
// whatever happened: a statement stopped between rows would otherwise keep its read lock,
// and a binding would point into the caller's freed argument.
class Use {
 public:
  Use(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Use() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Binds text with its exact byte length, so NUL and any other byte survive. The bytes are
  // not copied: they must outlive the use.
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

  // Column `i` of the current row, which must be valid UTF-8 text. The view lasts until the
  // statement next steps or is reset.
  Result<std::string_view> text(int i, std::string_view what) {
    if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) {
      return nesk::unexpected(sql_error(std::string("stored ") + std::string(what) + " is not text"));
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    const std::string_view view(bytes ? bytes : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    if (auto bad = validate_utf8(view)) {
      return nesk::unexpected(sql_error(std::string("stored ") + std::string(what) +
                                        " is not valid UTF-8: " + describe(*bad)));
    }
    return view;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// The schema statement runs once per connection and is not kept.
Result<void> exec_once(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return nesk::unexpected(sql_error(db));
  }
  const int rc = sqlite3_step(stmt);
  Result<void> outcome;
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) outcome = nesk::unexpected(sql_error(db));
  sqlite3_finalize(stmt);
  return outcome;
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

// The module links a copy of SQLite of its own, so it alone sets the library up, once, before
// the first connection. Each connection belongs to one store, used by one thread at a time:
// the multi-thread mode drops the per-connection mutexes and keeps those of the state that
// connections share (the page cache, the open files and their locks), which stores of several
// worker threads still use together. Memory statistics, which nothing reads, would take a
// mutex around every allocation.
int initialize_library() {
  static const int rc = [] {
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize();
  }();
  return rc;
}

}  // namespace

Result<std::unique_ptr<SqliteStore>> SqliteStore::create(std::string_view filename) {
  if (filename.empty()) return fail("filename is empty");
  const std::string name(filename);
  if (name.find('\0') != std::string::npos) {
    return nesk::unexpected(sql_error("file name contains a NUL character"));
  }
  if (const int rc = initialize_library(); rc != SQLITE_OK) {
    return nesk::unexpected(sql_error(sqlite3_errstr(rc)));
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
  if (auto r = exec_once(db, "CREATE TABLE IF NOT EXISTS store (key TEXT PRIMARY KEY, value TEXT)"); !r) {
    sqlite3_close(db);
    return nesk::forward_error(r);
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(db));
}

SqliteStore::~SqliteStore() { (void)close(); }

Result<sqlite3*> SqliteStore::open_db() {
  if (db_ == nullptr) return nesk::unexpected(not_initialized());
  return db_;
}

// Preparing costs more than a lookup, so each statement is prepared once per connection.
// A schema change by another connection does not stale it: SQLite prepares it again by
// itself when it next runs.
Result<sqlite3_stmt*> SqliteStore::statement(Sql which) {
  auto db = open_db();
  if (!db) return nesk::forward_error(db);
  sqlite3_stmt*& kept = statements_[static_cast<std::size_t>(which)];
  if (kept != nullptr) return kept;
  static constexpr std::array<std::string_view, kStatements> kSql = {
      "SELECT value FROM store WHERE key = ?",
      "REPLACE INTO store VALUES (?,?)",
      "DELETE FROM store WHERE key = ?",
      "SELECT key FROM store WHERE key LIKE ?",
      "SELECT key FROM store WHERE key LIKE ? AND key NOT LIKE ?",
      "BEGIN DEFERRED",
      "COMMIT",
      "ROLLBACK",
  };
  const std::string_view sql = kSql[static_cast<std::size_t>(which)];
  if (sqlite3_prepare_v3(*db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &kept, nullptr) != SQLITE_OK) {
    kept = nullptr;
    return nesk::unexpected(sql_error(*db));
  }
  return kept;
}

Result<void> SqliteStore::exec(Sql which) {
  auto stmt = statement(which);
  if (!stmt) return nesk::forward_error(stmt);
  return Use(db_, *stmt).run();
}

Result<std::optional<StoredText>> SqliteStore::get(std::string_view key) {
  auto stmt = statement(Sql::Get);
  if (!stmt) return nesk::forward_error(stmt);
  Use use(db_, *stmt);
  if (auto r = use.bind(1, key); !r) return nesk::forward_error(r);
  auto row = use.step();
  if (!row) return nesk::forward_error(row);
  if (!*row) return std::optional<StoredText>();
  auto value = use.text(0, "value");
  if (!value) return nesk::forward_error(value);
  // The row's bytes go when the statement is reset: keep them in a buffer that lasts. A
  // buffer grown for a large value is not kept for the small ones after it.
  if (value_.capacity() > kKeptValueBytes && value->size() <= kKeptValueBytes) value_ = std::string();
  value_.assign(*value);
  return std::optional<StoredText>(StoredText{value_, is_ascii(value_)});
}

Result<std::int32_t> SqliteStore::set(std::string_view key, std::string_view value) {
  auto stmt = statement(Sql::Write);
  if (!stmt) return nesk::forward_error(stmt);
  Use use(db_, *stmt);
  if (auto r = use.bind(1, key); !r) return nesk::forward_error(r);
  if (auto r = use.bind(2, value); !r) return nesk::forward_error(r);
  if (auto r = use.run(); !r) return nesk::forward_error(r);
  return static_cast<std::int32_t>(sqlite3_changes(db_));
}

Result<void> SqliteStore::remove(std::string_view key) {
  auto stmt = statement(Sql::Delete);
  if (!stmt) return nesk::forward_error(stmt);
  Use use(db_, *stmt);
  if (auto r = use.bind(1, key); !r) return r;
  return use.run();
}

Result<std::vector<std::string>> SqliteStore::findKeys(std::string_view key,
                                                       std::optional<std::string_view> not_key) {
  auto stmt = statement(not_key ? Sql::FindExcept : Sql::Find);
  if (!stmt) return nesk::forward_error(stmt);
  const std::string like = to_like(key);
  const std::string not_like = not_key ? to_like(*not_key) : std::string();
  Use use(db_, *stmt);
  if (auto r = use.bind(1, like); !r) return nesk::forward_error(r);
  if (not_key) {
    if (auto r = use.bind(2, not_like); !r) return nesk::forward_error(r);
  }
  std::vector<std::string> keys;
  for (;;) {
    auto row = use.step();
    if (!row) return nesk::forward_error(row);
    if (!*row) break;
    auto text = use.text(0, "key");
    if (!text) return nesk::forward_error(text);
    keys.emplace_back(*text);
  }
  return keys;
}

Result<void> SqliteStore::doBulk(const std::vector<BulkObject>& ops) {
  if (auto r = exec(Sql::Begin); !r) return r;
  Result<void> outcome;
  for (const BulkObject& op : ops) {
    const bool write = op.type == "set";
    auto stmt = statement(write ? Sql::Write : Sql::Delete);
    if (!stmt) {
      outcome = nesk::forward_error(stmt);
      break;
    }
    Use use(db_, *stmt);
    outcome = use.bind(1, op.key);
    if (outcome && write) outcome = use.bind(2, *op.value);  // the reader ensured a value
    if (outcome) outcome = use.run();
    if (!outcome) break;
  }
  if (outcome) outcome = exec(Sql::Commit);
  if (!outcome && sqlite3_get_autocommit(db_) == 0) {
    (void)exec(Sql::Rollback);
  }
  return outcome;
}

Result<void> SqliteStore::close() {
  sqlite3* db = db_;
  db_ = nullptr;
  if (db == nullptr) return {};
  for (sqlite3_stmt*& stmt : statements_) {
    sqlite3_finalize(stmt);  // harmless on a statement never prepared
    stmt = nullptr;
  }
  if (sqlite3_close(db) != SQLITE_OK) {
    StoreError error = sql_error(db);
    sqlite3_close_v2(db);  // releases the handle once nothing uses it any more
    return nesk::unexpected(std::move(error));
  }
  return {};
}

}  // namespace tarnwell
