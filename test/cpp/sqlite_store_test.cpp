// The SQLite library that the store links is set up for the module's use before the first
// connection: no memory statistics, and no mutex on a connection, even one opened without
// asking for that.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sqlite/sqlite_store.h"

namespace tarnwell {
namespace {

TEST(SqliteLibrary, IsConfiguredByTheFirstStore) {
  auto store = SqliteStore::create(":memory:");
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->set("k", "v"));

  // With statistics off the library counts no memory, although the store holds some.
  sqlite3_int64 used = -1;
  sqlite3_int64 highest = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);

  // Multi-thread mode: connections get no mutex unless they ask for one.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_db_mutex(db), nullptr);
  sqlite3_close(db);

  // The settings are the library's for good: a later change is refused.
  EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_SERIALIZED), SQLITE_MISUSE);
}

}  // namespace
}  // namespace tarnwell
