// Transactions: ids across opens, table opening and type checks, staged roots, readers that
// keep their state, reuse and records of freed pages, aborts, ranges and threads.
#include "transactions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "db.h"
#include "engine_fixture.h"
#include "transaction_tracker.h"

namespace nesk {
namespace {

using namespace testing;

// Runs whole databases on an in-memory file and checks what transactions show, keep and leave
// behind. Most tests follow one path: open_memory, commits through write or begin_write, then a
// look at the contents through a reader or at the pages through the raw helpers. The raw helpers
// read trees and freed-pages records page by page, so that page accounting can be compared with
// the page manager's own. Some tests depend on exact commit counts, because a page freed by one
// commit is released by the next and reused by the one after. The threaded tests run readers
// against a committing writer and count failures in an atomic.
std::string value_of(std::size_t len, char fill) { return std::string(len, fill); }

// Collects the pages named in freed-pages records as they are now. Each call reads the state
// afresh, so a result kept from before a commit can be compared with one taken after it.
std::set<PageId> listed_pages(PageManager& pm) {
  auto used = raw_pages_in_use(pm);
  return {used.listed.begin(), used.listed.end()};
}

// A set makes two allocation states comparable whatever order the page manager lists its pages in.
std::set<PageId> allocated(PageManager& pm) {
  auto list = pm.allocated_pages();
  return {list.begin(), list.end()};
}

TEST(Transactions, IdsContinueAfterTheLastCommitAcrossTheOpenSequence) {
  auto m = open_memory();
  auto& db = *m.db;
  // A new file's last commit is 0; the open sequence's own transaction took 2.
  for (std::uint64_t expected : {3u, 4u}) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    EXPECT_EQ(txn->id().value, expected);
    ASSERT_TRUE(txn->commit());
  }
  const std::uint64_t last = db.page_manager().last_committed_id().value;
  EXPECT_EQ(last, 4u);
  // Closing comes before the snapshot, so the second database opens the file as the first one left
  // it.
  m.db.reset();
  auto again = open_memory(m.file->snapshot());
  auto txn = again.db->begin_write();
  ASSERT_TRUE(txn);
  // The last commit is 4, so the new registry hands out 6 first. The open sequence takes that one,
  // and this transaction gets 7.
  EXPECT_EQ(txn->id().value, last + 3);
}

TEST(Transactions, ATableOpensOnceAtATime) {
  auto m = open_memory();
  auto txn = m.db->begin_write();
  ASSERT_TRUE(txn);
  std::optional<Table> first;
  // The error must name the line of the first open_table call, so that call has to stay directly
  // below this one. A line added between them makes the location check fail.
  const int line = __LINE__ + 1;
  auto opened = txn->open_table(kStore);
  ASSERT_TRUE(opened);
  first.emplace(std::move(*opened));
  auto second = txn->open_table(kStore);
  ASSERT_FALSE(second);
  const auto* already = second.error().get_if<TableOpenError::TableAlreadyOpen>();
  ASSERT_NE(already, nullptr) << second.error().debug();
  EXPECT_EQ(already->table, "store");
  EXPECT_EQ(already->location.line, static_cast<std::uint32_t>(line));
  EXPECT_NE(already->location.file.find("transactions_test.cpp"), std::string::npos);
  // A prefix test: rfind with position 0 can match only at the start. The rest of the text depends
  // on this file's path and line.
  EXPECT_EQ(second.error().display().rfind("Table 'store' already opened at: ", 0), 0u);
  ASSERT_TRUE(first->insert("k", "v"));
  // Destroying the handle frees the name for another open. The insert is kept in the transaction,
  // and the third open reads it back before any commit.
  first.reset();
  auto third = txn->open_table(kStore);
  ASSERT_TRUE(third) << third.error().debug();
  auto v = third->get("k");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "v");
}

TEST(Transactions, StoredTypesAreChecked) {
  auto m = open_memory();
  TableSpec other = kStore;
  // The table name stays "store" and only the value's type name differs, so opening kStore later
  // meets a stored table of another type.
  other.value.type_name.name = "Other";
  TableSpec aligned = TableSpec::strings("aligned");
  aligned.key.alignment = 8;
  {
    auto txn = m.db->begin_write();
    ASSERT_TRUE(txn);
    ASSERT_TRUE(txn->open_table(other));
    ASSERT_TRUE(txn->open_table(aligned));
    ASSERT_TRUE(txn->commit());
  }
  auto txn = m.db->begin_write();
  ASSERT_TRUE(txn);
  auto mismatch = txn->open_table(kStore);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "store is of type Table<String, Other>");
  // Name and type names match here and only the key alignment differs. The error reports the
  // stored alignment, 8, not the requested one.
  auto changed = txn->open_table(TableSpec::strings("aligned"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().debug(),
            "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"String\" }, alignment: 8, "
            "width: None }");
  TableSpec wide = TableSpec::strings("aligned");
  // The key must match the stored one, so that the value's width is what gets refused. The
  // alignment 1 in the message is therefore the value's.
  wide.key.alignment = 8;
  wide.value.fixed_width = 4;
  auto width = txn->open_table(wide);
  ASSERT_FALSE(width);
  EXPECT_EQ(width.error().display(),
            "Current definition of String does not match stored definition (width=None, alignment=1)");
  // A read transaction creates nothing.
  auto reader = m.db->begin_read();
  ASSERT_TRUE(reader);
  auto missing = reader->open_table(TableSpec::strings("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().debug(), "TableDoesNotExist(\"nothing\")");
}

TEST(Transactions, StagedTableStatesAreWrittenOnlyWhenChanged) {
  auto m = open_memory();
  auto& pm = m.db->page_manager();
  write(*m.db, {{"a", "1"}});
  // Comparing the root before and after shows a rewrite: changed pages are copied to new places,
  // so an equal root means the table tree was left alone.
  const auto catalog = pm.tables_root();
  write(*m.db, {});  // opened and closed unchanged: the table tree is not rewritten
  EXPECT_EQ(pm.tables_root(), catalog);

  auto txn = m.db->begin_write();
  ASSERT_TRUE(txn);
  // The table closes at the end of each pass, which is what lets the next pass open the same name
  // again.
  for (const char* key : {"b", "c"}) {  // the second open starts from the first one's staged state
    auto table = txn->open_table(kStore);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->insert(key, key));
  }
  ASSERT_TRUE(txn->commit());
  auto contents = read_all(*m.db);
  ASSERT_TRUE(contents);
  EXPECT_EQ(*contents, (Contents{{"a", "1"}, {"b", "b"}, {"c", "c"}}));
}

TEST(Transactions, NewStoreTableHasTheDescriptorBytes) {
  auto m = open_memory();
  write(*m.db, {});
  auto& pm = m.db->page_manager();
  std::vector<PageId> pages;
  std::vector<RawPair> pairs;
  raw_tree(pm, pm.tables_root(), std::nullopt, std::nullopt, pages, &pairs);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(std::string(pairs[0].key.begin(), pairs[0].key.end()), "store");
  ASSERT_EQ(pairs[0].value.size(), 78u);
  // The same 64 bytes as for an empty descriptor. The table was opened but got no rows, so its
  // length and the root's presence byte are zero.
  Bytes head(64, 0);
  head[0] = 3;
  head[52] = 1;
  head[56] = 1;
  head[60] = 7;
  EXPECT_EQ(Bytes(pairs[0].value.begin(), pairs[0].value.begin() + 64), head);
  // The hex escape ends after 01 because S is no hex digit, so this reads as a classification byte
  // followed by the name, twice.
  EXPECT_EQ(std::string(pairs[0].value.begin() + 64, pairs[0].value.end()), "\x01String\x01String");
}

TEST(Transactions, AReaderKeepsItsStateAndItsPages) {
  auto m = open_memory();
  auto& db = *m.db;
  auto& pm = db.page_manager();
  write(db, {{"k", "old"}});
  std::optional<ReadTransaction> reader;
  std::optional<ReadOnlyTable> table;
  {
    auto begun = db.begin_read();
    ASSERT_TRUE(begun);
    reader.emplace(std::move(*begun));
    auto opened = reader->open_table(kStore);
    ASSERT_TRUE(opened);
    table.emplace(std::move(*opened));
  }
  write(db, {{"k", "new"}});
  // These pages were freed by the commit just made. Without the reader, the next commit would
  // release them.
  const std::set<PageId> held = listed_pages(pm);  // the pages only the old state uses
  ASSERT_FALSE(held.empty());
  write(db, {{"other", "x"}});
  auto v = table->get("k");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "old");
  const auto still_listed = listed_pages(pm);
  // A held page must be both listed as freed and still allocated; if it were handed out again, the
  // reader's old tree would be overwritten.
  for (PageId p : held) {
    EXPECT_TRUE(still_listed.count(p)) << p.to_string();
    EXPECT_TRUE(allocated(pm).count(p)) << p.to_string();
  }
  table.reset();
  reader.reset();
  // The readers are gone, but pages are released only during a commit, so one more is needed
  // before the lists can be checked.
  write(db, {{"third", "y"}});
  const auto listed = listed_pages(pm);
  for (PageId p : held) EXPECT_FALSE(listed.count(p)) << p.to_string();
  expect_no_leak(pm);
}

// A read cache of 4 MiB holds one large value's 2 MiB page beside the small pages, not
// two: the page a replaced value leaves leaves the cache at once, so that the new value is
// read from the cache, and a reader of the old state reads the old one from the file.
TEST(Transactions, AReplacedLargePageMakesRoomInTheReadCache) {
  auto m = open_memory();
  auto& db = *m.db;
  // Each value is 1.5 MiB and takes a 2 MiB page. Two of those would fill all 4 MiB and leave no
  // room for the small pages.
  const std::string first(1536 * 1024, 'a'), second(1536 * 1024, 'b');
  write(db, {{"big", first}});
  auto old_reader = db.begin_read();
  ASSERT_TRUE(old_reader);
  auto old_table = old_reader->open_table(kStore);
  ASSERT_TRUE(old_table);
  ASSERT_EQ(old_table->get("big").value(), first);
  write(db, {{"big", second}});
  // Discards the calls made so far, so that the loop below sees only those of the new reader.
  m.file->take_events();
  {
    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto table = txn->open_table(kStore);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->get("big").value(), second);
  }
  for (const auto& e : m.file->take_events()) EXPECT_NE(e.op, StoreOp::Read) << "the new value was read from the file";
  // Comes last because this read may go to the file, which would upset the check above.
  ASSERT_EQ(old_table->get("big").value(), first);
}

TEST(Transactions, FreedPagesAreReusedFromTheCommitAfterNext) {
  auto m = open_memory();
  auto& db = *m.db;
  auto& pm = db.page_manager();
  write(db, {{"a", value_of(100, 'a')}});
  write(db, {{"a", value_of(100, 'b')}});
  // The second commit replaced the first one's pages and listed them as freed. The third takes
  // them off the list, and the fourth may use them again.
  const std::set<PageId> freed = listed_pages(pm);
  ASSERT_FALSE(freed.empty());
  write(db, {{"a", value_of(100, 'c')}});  // releases them
  for (PageId p : freed) EXPECT_FALSE(listed_pages(pm).count(p));
  write(db, {{"a", value_of(100, 'd')}});
  std::vector<PageId> used;
  raw_catalog(pm, pm.tables_root(), used);
  bool reused = false;
  // One reused page is enough, as the test doesn't fix which free page the allocator picks.
  for (PageId p : used) reused |= freed.count(p) != 0;
  EXPECT_TRUE(reused);
  expect_no_leak(pm);
}

// Pages of the "store" table and of the user table tree.
std::size_t user_pages(PageManager& pm) {
  std::vector<PageId> pages;
  raw_catalog(pm, pm.tables_root(), pages);
  return pages.size();
}

TEST(Transactions, FreedPagesAreStoredAHundredToARecordLastFirst) {
  auto m = open_memory();
  auto& db = *m.db;
  auto& pm = db.page_manager();
  // Grow the table until it and the table tree span exactly 250 pages.
  std::size_t n = 0;
  const std::string big = value_of(1500, 'v');
  while (user_pages(pm) < 250 && n < 5000) {
    std::vector<std::pair<std::string, std::optional<std::string>>> batch;
    // Sixteen keys at a time get close quickly, then single keys let the count stop at exactly
    // 250. The limit of 5000 keys ends the loop if the page count stops growing.
    const std::size_t step = user_pages(pm) < 230 ? 16 : 1;
    // Starting at 100000 gives the keys the same number of digits, so they sort as text in the
    // order they are inserted.
    for (std::size_t i = 0; i < step; ++i, ++n) batch.push_back({numbered("k", 100000 + n), big});
    write(db, batch);
  }
  ASSERT_EQ(user_pages(pm), 250u) << "the table grew past 250 pages in one step";
  std::vector<PageId> old_pages;
  raw_catalog(pm, pm.tables_root(), old_pages);
  // The old tree's first and last leaf: the rewrite frees the first early, the last late.
  std::vector<RawPair> descriptors;
  std::vector<PageId> catalog_pages;
  raw_tree(pm, pm.tables_root(), std::nullopt, std::nullopt, catalog_pages, &descriptors);
  auto edge_leaf = [&](bool last) {
    // Byte 10 of the descriptor is where the table's root starts, right after its presence byte.
    PageId id = TreeRoot::decode(descriptors.at(0).value.data() + 10).root;
    while (true) {
      auto page = pm.read_page(id, ReadHint::None);
      const std::uint8_t* b = page->bytes.bytes().data();
      // Type 2 is a branch; the walk ends at the first page that isn't one.
      if (b[0] != 2) return id;
      const std::size_t keys = load_u16(b + 2);
      // A branch with n keys has n + 1 children. Their page ids follow an 8-byte head and 16 bytes
      // per child, so with 3 keys the first is at 8 + 64 = 72 and the last at 72 + 24 = 96.
      id = PageId::decode(b + 8 + 16 * (keys + 1) + 8 * (last ? keys : 0));
    }
  };
  const PageId first_leaf = edge_leaf(false), last_leaf = edge_leaf(true);
  // Replacing every value copies every page.
  std::vector<std::pair<std::string, std::optional<std::string>>> all;
  // The same keys with values of the same length, all in one commit, so that a single transaction
  // frees the whole old tree.
  for (std::size_t i = 0; i < n; ++i) all.push_back({numbered("k", 100000 + i), value_of(1500, 'w')});
  write(db, all);
  const TransactionId id = pm.last_committed_id();
  std::vector<PageId> pages;
  std::vector<RawPair> records;
  raw_tree(pm, pm.freed_pages_root(), 16u, std::nullopt, pages, &records);
  std::vector<std::size_t> counts;
  std::set<PageId> listed;
  std::vector<std::set<PageId>> by_record;
  // Record keys hold the transaction id in bytes 0 to 7 and the record's index in bytes 8 to 15.
  // Sorting by index alone is enough, since the loop below skips other transactions.
  std::sort(records.begin(), records.end(), [](const RawPair& a, const RawPair& b) {
    return load_u64(a.key.data() + 8) < load_u64(b.key.data() + 8);
  });
  for (const auto& r : records) {
    if (load_u64(r.key.data()) != id.value) continue;
    // The number of records seen so far is the expected index, so indexes must start at 0 and have
    // no gaps.
    EXPECT_EQ(load_u64(r.key.data() + 8), counts.size());
    // A record keeps its full size even when partly filled: the last one lists 50 pages and is
    // still 802 bytes long.
    EXPECT_EQ(r.value.size(), 802u);
    counts.push_back(load_u16(r.value.data()));
    by_record.emplace_back();
    for (std::size_t i = 0; i < counts.back(); ++i) {
      listed.insert(PageId::decode(r.value.data() + 2 + 8 * i));
      by_record.back().insert(PageId::decode(r.value.data() + 2 + 8 * i));
    }
  }
  ASSERT_EQ(counts, (std::vector<std::size_t>{100, 100, 50}));
  // The first record takes the end of the list, the last record its beginning.
  EXPECT_TRUE(by_record[0].count(last_leaf));
  EXPECT_TRUE(by_record[2].count(first_leaf));
  EXPECT_EQ(listed, std::set<PageId>(old_pages.begin(), old_pages.end()));
  expect_no_leak(pm);
}

TEST(Transactions, AnAbortLeavesTheAllocationAsItWas) {
  auto m = open_memory();
  auto& db = *m.db;
  auto& pm = db.page_manager();
  write(db, {{"a", "1"}, {"b", "2"}});
  const auto before = allocated(pm);
  // Both ways of giving up a transaction must restore the same state: a call to abort, and
  // destruction without a commit. The second pass compares with the same saved state, so it also
  // depends on the first having restored it.
  for (bool explicit_abort : {true, false}) {
    auto begun = db.begin_write();
    ASSERT_TRUE(begun);
    // The optional lets the test destroy the transaction at a chosen point, before the checks.
    std::optional<ReadWriteTransaction> txn(std::move(*begun));
    {
      auto table = txn->open_table(kStore);
      ASSERT_TRUE(table);
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(table->insert(numbered("x", i), value_of(300, 'x')));
      ASSERT_TRUE(table->remove("a"));
    }
    if (explicit_abort) {
      ASSERT_TRUE(txn->abort());
    } else {
      txn.reset();
    }
    EXPECT_EQ(allocated(pm), before);
    auto contents = read_all(db);
    ASSERT_TRUE(contents);
    EXPECT_EQ(*contents, (Contents{{"a", "1"}, {"b", "2"}}));
  }
}

TEST(Transactions, CommitsAndAbortsLeakNothing) {
  // The fixed seed makes a failing run repeatable with the same build.
  std::mt19937_64 rng(16);
  auto m = open_memory();
  Contents model;
  for (int round = 0; round < 60; ++round) {
    auto txn = m.db->begin_write();
    ASSERT_TRUE(txn);
    // Changes go into a copy that replaces the model only after a commit, so an aborted round
    // leaves no trace in it.
    Contents next = model;
    {
      auto table = txn->open_table(kStore);
      ASSERT_TRUE(table);
      const int changes = 1 + static_cast<int>(rng() % 40);
      for (int i = 0; i < changes; ++i) {
        // With only 300 possible keys, later rounds often hit existing ones, so overwrites and
        // removals happen as well as plain inserts.
        const std::string key = numbered("key", rng() % 300);
        if (rng() % 4 == 0) {
          // The key may be absent; removing it must still report success.
          ASSERT_TRUE(table->remove(key));
          next.erase(key);
        } else {
          // Lengths run from 0 to 899, so empty values are covered too.
          const std::string value = value_of(rng() % 900, static_cast<char>('a' + rng() % 26));
          ASSERT_TRUE(table->insert(key, value));
          next[key] = value;
        }
      }
    }
    if (rng() % 4 == 0) {
      ASSERT_TRUE(txn->abort());
    } else {
      ASSERT_TRUE(txn->commit());
      model = next;
    }
  }
  expect_no_leak(m.db->page_manager());
  m.db.reset();
  auto again = open_memory(m.file->snapshot());
  // The first database was closed in the normal way, so the reopened file must not ask for
  // recovery.
  EXPECT_FALSE(again.db->page_manager().needs_recovery());
  auto contents = read_all(*again.db);
  ASSERT_TRUE(contents);
  EXPECT_EQ(*contents, model);
  expect_no_leak(again.db->page_manager());
}

TEST(Transactions, RangesStartAtALowerBound) {
  auto m = open_memory();
  write(*m.db, {{"apple", "1"}, {"banana", "2"}, {"cherry", "3"}});
  auto txn = m.db->begin_read();
  ASSERT_TRUE(txn);
  auto table = txn->open_table(kStore);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->len(), 3u);
  // A point lookup into a reused buffer: a miss leaves it as it was.
  std::string value = "previous";
  auto missed = table->get_into("bananas", value);
  ASSERT_TRUE(missed);
  EXPECT_FALSE(*missed);
  EXPECT_EQ(value, "previous");
  auto hit = table->get_into("banana", value);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(*hit);
  EXPECT_EQ(value, "2");
  for (const auto& [from, first] : std::vector<std::pair<std::string, std::string>>{
           {"b", "banana"}, {"banana", "banana"}, {"bananas", "cherry"}, {"", "apple"}}) {
    auto range = table->range(from);
    ASSERT_TRUE(range);
    auto entry = range->next();
    ASSERT_TRUE(entry);
    // There are two levels here: the call succeeded, and it returned an entry, not the end of the
    // range.
    ASSERT_TRUE(*entry);
    EXPECT_EQ((*entry)->key, first);
  }
  auto range = table->range("z");
  ASSERT_TRUE(range);
  auto end = range->next();
  ASSERT_TRUE(end);
  // Running off the end is a success without an entry, not an error.
  EXPECT_FALSE(*end);
}

// Every pair of the range, in the range's order.
template <class T>
std::vector<std::string> keys_in(const T& table, const KeyRange& keys) {
  std::vector<std::string> out;
  auto range = table.range(keys);
  EXPECT_TRUE(range) << range.error().debug();
  // The assertions that stop a test can't be used in a function that returns a value, so the
  // failure is noted above and the function returns here by hand.
  if (!range) return out;
  while (true) {
    auto entry = range->next();
    EXPECT_TRUE(entry) << entry.error().debug();
    // Covers both an error and the end of the range; the keys gathered so far are returned either
    // way.
    if (!entry || !*entry) return out;
    out.emplace_back((*entry)->key);
  }
}

// Ranges over committed pairs and over a write transaction's own changes agree with a
// filtered, sorted copy of the keys, in both orders.
TEST(Transactions, RangesCoverAnIntervalInEitherOrder) {
  auto m = open_memory();
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  std::set<std::string> model;
  for (std::uint64_t i = 0; i < 2000; i += 2) {
    changes.emplace_back(numbered("k", i), std::string(i % 50, 'v'));
    model.insert(numbered("k", i));
  }
  write(*m.db, changes);
  // The reader begins before the writer changes anything, so both can be checked side by side on
  // the same intervals.
  auto read = m.db->begin_read();
  ASSERT_TRUE(read);
  auto committed = read->open_table(kStore);
  ASSERT_TRUE(committed);
  auto txn = m.db->begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->open_table(kStore);
  ASSERT_TRUE(table);
  std::set<std::string> changed = model;
  // Steps of 6 from 1 hit only odd numbers, so these 334 keys are all new. The 200 multiples of
  // ten removed below are all committed ones, which leaves 1000 + 334 - 200 = 1134 keys.
  for (std::uint64_t i = 1; i < 2000; i += 6) {
    ASSERT_TRUE(table->insert(numbered("k", i), "new"));
    changed.insert(numbered("k", i));
  }
  for (std::uint64_t i = 0; i < 2000; i += 10) {
    ASSERT_TRUE(table->remove(numbered("k", i)));
    changed.erase(numbered("k", i));
  }
  EXPECT_EQ(committed->len(), model.size());
  EXPECT_EQ(table->len(), changed.size());

  // Keys compare as text, not as numbers. Among the bounds, k1000 is committed but removed by the
  // writer, k998 exists in both views, and k1001 and k999 exist in neither. An absent bound, the
  // empty string and "z" cover the ends.
  const std::vector<std::optional<std::string>> bounds = {std::nullopt, "", "k0", "k1000", "k1000x", "k1001",
                                                          "k998", "k999", "z"};
  for (const auto& start : bounds) {
    for (const auto& end : bounds) {
      for (bool reverse : {false, true}) {
        // The views point into the strings in bounds, which outlive every range made from them.
        const KeyRange keys{start ? std::optional<std::string_view>(*start) : std::nullopt,
                            end ? std::optional<std::string_view>(*end) : std::nullopt, reverse};
        auto expect = [&](const std::set<std::string>& all) {
          std::vector<std::string> out;
          for (const auto& k : all) {
            // The start is included and the end is not. Where the start is not below the end,
            // nothing passes, so those ranges must come back empty as well.
            if ((!start || k >= *start) && (!end || k < *end)) out.push_back(k);
          }
          // Reversing changes only the order; start stays the lower bound.
          if (reverse) std::reverse(out.begin(), out.end());
          return out;
        };
        SCOPED_TRACE(start.value_or("-") + " .. " + end.value_or("-") + (reverse ? " reversed" : ""));
        EXPECT_EQ(keys_in(*committed, keys), expect(model));
        EXPECT_EQ(keys_in(*table, keys), expect(changed));
      }
    }
  }
  std::string value;
  auto found = table->get_into("k1", value);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(value, "new");
}

TEST(Transactions, TableNamesListTheUsersTablesAndThoseCreatedSoFar) {
  auto m = open_memory();
  auto before = m.db->begin_read();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before->table_names(), std::vector<std::string>{});
  write(*m.db, {{"a", "1"}});
  auto txn = m.db->begin_write();
  ASSERT_TRUE(txn);
  // These handles are temporaries that close at once without a row, yet their names must be
  // listed. An empty name and one with bytes above 0x7F are both allowed.
  for (const char* name : {"users", "", "b\xc3\xa9"}) ASSERT_TRUE(txn->open_table(TableSpec::strings(name)));
  EXPECT_EQ(*txn->table_names(), (std::vector<std::string>{"", "b\xc3\xa9", "store", "users"}));
  auto during = m.db->begin_read();
  ASSERT_TRUE(during);
  // A reader begun while the writer is still open sees only what was committed, so the three new
  // names are missing.
  EXPECT_EQ(*during->table_names(), std::vector<std::string>{"store"});
  ASSERT_TRUE(txn->commit());
  EXPECT_FALSE(txn->table_names());  // a finished transaction is refused
  auto after = m.db->begin_read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->table_names()->size(), 4u);
  EXPECT_EQ(*before->table_names(), std::vector<std::string>{});  // a reader keeps its state
}

TEST(Transactions, ASecondWriteOnTheSameThreadIsRefused) {
  auto m = open_memory();
  auto first = m.db->begin_write();
  ASSERT_TRUE(first);
  auto second = m.db->begin_write();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(),
            "Storage(Corrupted(\"assertion failed: write transaction already live on this thread\"))");
  ASSERT_TRUE(first->commit());
  EXPECT_TRUE(m.db->begin_write());  // the slot is free once the commit returns
}

// One read-only table used by several threads at once, as a long-lived reader is: the
// branch pages it holds are taken in by whichever thread meets them first, and every
// thread reads the table's state while a writer commits new ones.
TEST(TransactionsThreaded, OneTableSharedByThreadsReadsItsState) {
  auto m = open_memory();
  auto& db = *m.db;
  constexpr int kKeys = 3000;
  std::vector<std::pair<std::string, std::optional<std::string>>> first;
  for (int k = 0; k < kKeys; ++k) first.push_back({numbered("k", k), numbered("v", k)});
  write(db, first);
  auto txn = db.begin_read();
  ASSERT_TRUE(txn);
  auto table = txn->open_table(kStore);
  ASSERT_TRUE(table);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      std::string value;
      // Readers go on until the writer is done, but for at least three rounds, so they read the
      // table even if the writer finishes before they start.
      for (int round = 0; !done.load() || round < 3; ++round) {
        // With offsets 0 to 3 and a step of 7 no two threads ask for the same key, though they
        // walk the same tree.
        for (int k = t; k < kKeys; k += 7) {
          auto found = table->get_into(numbered("k", k), value);
          // The checks run left to right, so the result is tested before it is looked into.
          // Failures are counted here and checked once after the joins.
          if (!found || !*found || value != numbered("v", k)) ++failures;
        }
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    // Round r rewrites each tenth key from r on, so after ten rounds every key has changed once. A
    // reader that slipped to a newer state would then find a "new" value.
    for (int k = round; k < kKeys; k += 10) changes.push_back({numbered("k", k), numbered("new", round)});
    write(db, changes);
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(TransactionsThreaded, ReadersSeeOneCommittedState) {
  auto m = open_memory();
  auto& db = *m.db;
  constexpr int kKeys = 50;
  auto state = [&](int round) {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    // One commit gives all 50 keys the same value, so two different values in one transaction mean
    // that two states were mixed.
    for (int k = 0; k < kKeys; ++k) changes.push_back({numbered("k", k), numbered("v", round)});
    return changes;
  };
  write(db, state(0));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto txn = db.begin_read();
        if (!txn) {
          ++failures;
          return;
        }
        auto table = txn->open_table(kStore);
        if (!table) {
          ++failures;
          return;
        }
        std::optional<std::string> seen;
        // The value seen is kept across both passes, so a state that changes between them is
        // caught as well as a mix within one.
        for (int pass = 0; pass < 2; ++pass) {
          for (int k = 0; k < kKeys; ++k) {
            auto v = table->get(numbered("k", k));
            if (!v || !*v || (seen && **v != *seen)) {
              ++failures;
              return;
            }
            seen = **v;
          }
        }
      }
    });
  }
  for (int round = 1; round <= 30; ++round) write(db, state(round));
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // Checked after the joins, when no reader holds on to old pages any more.
  expect_no_leak(db.page_manager());
}

}  // namespace
}  // namespace nesk
