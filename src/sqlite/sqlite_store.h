// The `SQLite` store: pairs in the table `store` of an SQLite database file or of a
// private in-memory database.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/store_error.h"
#include "common/utf8.h"
#include "sqlite/bulk_object.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwell {

class SqliteStore {
 public:
  static Result<std::unique_ptr<SqliteStore>> create(std::string_view filename);
  ~SqliteStore();
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // The value as a view into a buffer of the store, valid until its next call.
  Result<std::optional<StoredText>> get(std::string_view key);
  Result<std::int32_t> set(std::string_view key, std::string_view value);
  Result<void> remove(std::string_view key);
  Result<std::vector<std::string>> findKeys(std::string_view key,
                                            std::optional<std::string_view> not_key);
  Result<void> doBulk(const std::vector<BulkObject>& ops);
  Result<void> close();

 private:
  // The store's fixed statements, each prepared on first use and kept until close.
  enum class Sql : std::uint8_t { Get, Write, Delete, Find, FindExcept, Begin, Commit, Rollback };
  static constexpr std::size_t kStatements = 8;

  explicit SqliteStore(sqlite3* db) : db_(db) {}
  Result<sqlite3*> open_db();
  Result<sqlite3_stmt*> statement(Sql which);
  Result<void> exec(Sql which);

  sqlite3* db_;  // null once closed
  std::array<sqlite3_stmt*, kStatements> statements_{};
  std::string value_;  // the last value get read, reused so that a get allocates nothing
};

}  // namespace tarnwell
