// The session of tarnwell/nesk over the engine: what a table of other types reads as, and
// what a storage failure inside a transaction or at its commit leaves behind.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database/database_session.h"
#include "db.h"
#include "keyvaluedb/keyvaluedb_store.h"
#include "test_storage.h"
#include "transactions.h"

namespace tarnwell {
namespace {

using nesk::testing::MemoryFile;
using nesk::testing::MemoryStore;
using nesk::testing::StoreOp;

struct Opened {
  std::unique_ptr<DatabaseSession> session;
  std::shared_ptr<MemoryFile> file;
};

Opened open_memory(std::vector<std::uint8_t> bytes = {}) {
  auto [storage, file] = MemoryStore::create(std::move(bytes));
  auto db = nesk::EngineDatabase::open(std::move(storage), KeyValueDbStore::options());
  EXPECT_TRUE(db) << db.error().debug();
  Opened out;
  out.file = file;
  if (db) out.session = std::make_unique<DatabaseSession>(std::move(*db));
  return out;
}

std::optional<std::string> value_of(DatabaseSession& s, std::string_view table, std::string_view key) {
  auto got = s.get(kAutocommit, table, key);
  EXPECT_TRUE(got) << got.error().message;
  if (!got || !*got) return std::nullopt;
  return std::string((*got)->bytes);
}

TEST(DatabaseSession, ATableOfOtherTypesIsAnErrorNeverAbsence) {
  auto [storage, file] = MemoryStore::create();
  {
    auto db = nesk::EngineDatabase::open(std::move(storage), KeyValueDbStore::options());
    ASSERT_TRUE(db) << db.error().debug();
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    nesk::TableSpec spec{"numbers", nesk::TypeSpec{{nesk::TypeClassification::UserDefined, "u64"}, 8, 1},
                         nesk::TypeSpec::string()};
    {
      auto table = txn->open_table(spec);
      ASSERT_TRUE(table) << table.error().debug();
      ASSERT_TRUE(table->insert(std::string(8, '\1'), "value"));
    }
    ASSERT_TRUE(txn->commit());
  }
  auto opened = open_memory(file->snapshot());
  DatabaseSession& s = *opened.session;
  const std::string mismatch = "TableTypeMismatch { table: \"numbers\", key: ";
  auto expect_mismatch = [&](const auto& result, const char* what) {
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().status, Status::GenericFailure) << what;
    EXPECT_TRUE(result.error().message.starts_with(mismatch)) << what << ": " << result.error().message;
  };
  expect_mismatch(s.get(kAutocommit, "numbers", "a"), "get");
  expect_mismatch(s.count(kAutocommit, "numbers"), "count");
  expect_mismatch(s.range(kAutocommit, "numbers", RangeQuery{}), "range");
  expect_mismatch(s.set(kAutocommit, "numbers", "a", "b"), "set");
  auto scope = s.begin();
  ASSERT_TRUE(scope);
  expect_mismatch(s.remove(*scope, "numbers", "a"), "remove in a transaction");
  ASSERT_TRUE(s.commit(*scope));  // the refused open changed nothing
  auto names = s.tables(kAutocommit);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"numbers"});
}

// A write that fails inside a transaction for another reason than the size limits may have
// left a table half changed: the transaction refuses everything after it, its commit fails
// with the same error, and the file keeps its last commit.
TEST(DatabaseSession, AFailedWriteInsideATransactionFailsItsCommit) {
  auto opened = open_memory();
  DatabaseSession& s = *opened.session;
  ASSERT_TRUE(s.set(kAutocommit, kDefaultTable, "kept", "1"));
  auto scope = s.begin();
  ASSERT_TRUE(scope);
  // The file cannot grow: the first write that needs room fails.
  opened.file->fail_nth(StoreOp::SetLen, 1);
  std::optional<StoreError> failure;
  for (int i = 0; i < 10000 && !failure; ++i) {
    std::string key("k");  // appended: GCC 12 warns falsely about "k" + ...
    key.append(std::to_string(i));
    auto set = s.set(*scope, kDefaultTable, key, std::string(3000, 'v'));
    if (!set) failure = set.error();
  }
  ASSERT_TRUE(failure) << "the file never had to grow";
  EXPECT_TRUE(failure->message.starts_with("Io(")) << failure->message;
  for (const Result<void>& later :
       {s.set(*scope, kDefaultTable, "x", "1"), s.set(*scope, "other", "x", "1"), s.commit(*scope)}) {
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message, failure->message);
  }
  auto ended = s.get(*scope, kDefaultTable, "kept");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "Transaction has ended");
  EXPECT_EQ(value_of(s, kDefaultTable, "kept"), "1");
  EXPECT_EQ(value_of(s, kDefaultTable, "k0"), std::nullopt);
  ASSERT_TRUE(s.close());

  auto again = open_memory(opened.file->snapshot());
  EXPECT_EQ(value_of(*again.session, kDefaultTable, "kept"), "1");
  auto count = again.session->count(kAutocommit, kDefaultTable);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
}

// A commit that fails is reported; the next write reports the earlier failure, reads show the
// last acknowledged state, and the next open finds one commit or the other, whole.
TEST(DatabaseSession, AFailedCommitIsReportedAndTheNextOpenDecides) {
  auto opened = open_memory();
  DatabaseSession& s = *opened.session;
  ASSERT_TRUE(s.set(kAutocommit, kDefaultTable, "a", "old"));
  auto scope = s.begin();
  ASSERT_TRUE(scope);
  for (int i = 0; i < 100; ++i) {
    std::string key("k");
    key.append(std::to_string(i));
    ASSERT_TRUE(s.set(*scope, kDefaultTable, key, "new"));
  }
  ASSERT_TRUE(s.set(*scope, kDefaultTable, "a", "new"));
  opened.file->fail_nth(StoreOp::SyncData, 1);
  auto committed = s.commit(*scope);
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().message.starts_with("Storage(Io(")) << committed.error().message;
  EXPECT_EQ(value_of(s, kDefaultTable, "a"), "old");
  auto later = s.set(kAutocommit, kDefaultTable, "b", "1");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "Storage(PreviousIo)");
  // A transaction may begin, and its writes wait in memory; its commit is refused.
  auto next = s.begin();
  ASSERT_TRUE(next) << next.error().message;
  (void)s.set(*next, kDefaultTable, "c", "1");
  auto next_commit = s.commit(*next);
  ASSERT_FALSE(next_commit);
  EXPECT_EQ(next_commit.error().message, "Storage(PreviousIo)");
  s.close_now();

  auto again = open_memory(opened.file->snapshot());
  auto range = again.session->range(kAutocommit, kDefaultTable, RangeQuery{});
  ASSERT_TRUE(range) << range.error().message;
  const bool old_state = range->size() == 1 && range->front().value.bytes == "old";
  const bool new_state = range->size() == 101 && value_of(*again.session, kDefaultTable, "a") == "new";
  EXPECT_TRUE(old_state || new_state) << range->size() << " pairs";
}

}  // namespace
}  // namespace tarnwell
