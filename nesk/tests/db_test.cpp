// The database: create and reopen, foreign files refused untouched, repair and its fallback
// to the other slot, commits failing at any storage call, and power loss at any sync.
#include "db.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "engine_fixture.h"
#include "tree_store/btree_base.h"
#include "tree_store/table_tree.h"

namespace nesk {
namespace {

using namespace testing;
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A random change set over a few hundred keys, some values long enough to fill pages.
Changes random_changes(std::mt19937_64& rng, std::size_t count) {
  // One change in five is a removal, and about a third of the values have 2000 to 4999 bytes, the
  // rest 0 to 199. A key may occur twice or be removed while absent, so the list must be applied
  // in order, to the database and the model alike.
  Changes changes;
  for (std::size_t i = 0; i < count; ++i) {
    std::string key = numbered("key", rng() % 400);
    if (rng() % 5 == 0) {
      changes.push_back({key, std::nullopt});
    } else {
      changes.push_back({key, std::string(rng() % 3 == 0 ? 2000 + rng() % 3000 : rng() % 200,
                                          static_cast<char>('a' + rng() % 26))});
    }
  }
  return changes;
}

TEST(Database, CreateOnAPathThenReopenWithoutRecovery) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("nesk-db-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "new.nesk").string();
  {
    // The block's end closes this database. Without it the second half would meet the same
    // "already open" error as the inner create.
    auto db = EngineDatabase::create(path, test_options());
    ASSERT_TRUE(db) << db.error().debug();
    write(*db, {{"k", "v"}});
    auto second = EngineDatabase::create(path, test_options());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().debug(), "DatabaseAlreadyOpen");
    expect_contents(*db, {{"k", "v"}});  // the first one still works
  }
  {
    // Creating on a path that holds a database opens it and keeps its contents, as the key read
    // below shows.
    auto db = EngineDatabase::create(path, test_options());
    ASSERT_TRUE(db) << db.error().debug();
    EXPECT_FALSE(db->page_manager().needs_recovery());
    expect_contents(*db, {{"k", "v"}});
  }
  std::filesystem::remove_all(dir);
}

TEST(Database, AForeignFileIsRefusedUntouched) {
  Bytes foreign(20000, 0x5a);
  auto [store, file] = MemoryStore::create(foreign);
  bool reported = false;
  auto options = test_options();
  options.repair_callback = [&](RepairProgress&) { reported = true; };
  auto db = open_store(std::move(store), options);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is<DatabaseOpenError::Storage>()) << db.error().debug();
  // Comparing the whole snapshot catches a changed length as well as a changed byte.
  EXPECT_EQ(file->snapshot(), foreign);
  EXPECT_FALSE(reported);
}

TEST(Database, RepairRebuildsTheAllocationFromTheTrees) {
  std::mt19937_64 rng(61);
  for (int trial = 0; trial < 4; ++trial) {
    auto m = open_memory();
    Contents model;
    for (int commit = 0; commit < 12; ++commit) {
      auto changes = random_changes(rng, 1 + rng() % 30);
      // The same list goes to the database and to the model, in the same order, so repeated keys
      // end with the same last value in both.
      write(*m.db, changes);
      apply_changes(model, changes);
    }
    // Readers and an abort leave no trace in the file.
    {
      // The transaction is dropped without a commit. The key "never" is not in the model, so the
      // comparison after the repair would expose it.
      auto txn = m.db->begin_write();
      auto table = txn->open_table(kStore);
      ASSERT_TRUE(table->insert("never", "committed"));
    }
    // Must precede the reset: destroying the database closes it cleanly, and such an image would
    // open without the repair under test.
    Bytes crashed = m.file->snapshot();  // the process stops: no close
    m.db.reset();

    std::vector<double> reports;
    auto options = test_options();
    options.repair_callback = [&](RepairProgress& p) { reports.push_back(p.progress); };
    auto again = open_memory(crashed, options);
    ASSERT_TRUE(again.db);
    // With a sound primary tree there is no 0.3 report; that one appears when the repair has to
    // fall back to the other slot.
    EXPECT_EQ(reports, (std::vector<double>{0.0, 0.6, 0.9}));
    expect_contents(*again.db, model);
    expect_no_leak(again.db->page_manager());
    EXPECT_TRUE(trees_verify(again.db->page_manager()));
    // And it goes on working.
    write(*again.db, {{"after", "repair"}});
    // Writing after the repair makes the rebuilt allocator hand out pages. If it took a used page
    // for free, the contents or the page check would show it.
    model["after"] = "repair";
    expect_contents(*again.db, model);
    expect_no_leak(again.db->page_manager());
  }
}

// The root page of "store" as the primary slot names it.
PageId store_root(PageManager& pm) {
  // Expects "store" to be the only table and to hold at least one key, since an empty table's
  // descriptor carries no root. The root is encoded from byte 10 of the descriptor.
  std::vector<PageId> pages;
  std::vector<RawPair> descriptors;
  raw_tree(pm, pm.tables_root(), std::nullopt, std::nullopt, pages, &descriptors);
  EXPECT_EQ(descriptors.size(), 1u);
  return TreeRoot::decode(descriptors[0].value.data() + 10).root;
}

struct TwoCommits {
  Bytes image;  // after the second commit, not closed
  PageId first_root, second_root;
  // Byte positions in `image` where the two root pages start, so that a test can damage one
  // commit's tree and leave the other.
  std::uint64_t first_offset, second_offset;
};

// Commits the same key twice and records where both versions of the root page lie. The older
// page's bytes must still be in the file after the second commit, because it is looked up in the
// final image.
TwoCommits two_commits() {
  auto m = open_memory();
  auto& pm = m.db->page_manager();
  TwoCommits out;
  write(*m.db, {{"k", "first"}});
  out.first_root = store_root(pm);
  Bytes first_page;
  {
    auto page = pm.read_page(out.first_root, ReadHint::None);
    first_page.assign(page->bytes.bytes().begin(), page->bytes.bytes().end());
  }
  write(*m.db, {{"k", "second"}});
  out.second_root = store_root(pm);
  auto page = pm.read_page(out.second_root, ReadHint::None);
  // Taken while the database is open, so opening this image starts a repair.
  out.image = m.file->snapshot();
  out.first_offset = find_page(out.image, ByteView(first_page));
  out.second_offset = find_page(out.image, page->bytes.bytes());
  m.db.reset();
  return out;
}

TEST(Database, ADamagedPrimaryTreeFallsBackToTheOtherSlot) {
  auto c = two_commits();
  // With a shared root page, damaging one commit would damage the other too.
  ASSERT_NE(c.first_root, c.second_root);
  Bytes damaged = c.image;
  // A leaf with one pair of variable width has 4 header bytes, a 4-byte key end and a 4-byte value
  // end, so the key "k" is at byte 12.
  damaged[c.second_offset + 12] ^= 0xff;  // the key, inside the checksummed bytes
  std::vector<double> reports;
  auto options = test_options();
  options.repair_callback = [&](RepairProgress& p) { reports.push_back(p.progress); };
  auto m = open_memory(damaged, options);
  ASSERT_TRUE(m.db);
  EXPECT_EQ(reports, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  // The fallback gives up the newer commit: the older value returns, not "second".
  expect_contents(*m.db, {{"k", "first"}});
  expect_no_leak(m.db->page_manager());

  // `open_memory` took its own copy of the bytes, so the repair above did not touch `damaged`. It
  // now has both roots broken.
  damaged[c.first_offset + 12] ^= 0xff;
  auto [store, file] = MemoryStore::create(damaged);
  auto failed = open_store(std::move(store));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().debug(), "Storage(Corrupted(\"Failed to repair database. All roots are corrupted\"))");
}

TEST(Database, ARepairAbortedAtTheFirstReportLeavesTheFile) {
  auto c = two_commits();
  auto options = test_options();
  int calls = 0;
  options.repair_callback = [&](RepairProgress& p) {
    ++calls;
    p.abort_requested = true;
  };
  auto [store, file] = MemoryStore::create(c.image);
  auto aborted = open_store(std::move(store), options);
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().debug(), "RepairAborted");
  EXPECT_EQ(calls, 1);
  // Only the header may have been rewritten by opening the page manager.
  const Bytes after = file->snapshot();
  // Checked first, because the comparison below reads as many bytes from the original image as
  // `after` holds.
  ASSERT_EQ(after.size(), c.image.size());
  EXPECT_TRUE(std::equal(after.begin() + 4096, after.end(), c.image.begin() + 4096));
  auto m = open_memory(after);
  ASSERT_TRUE(m.db);
  expect_contents(*m.db, {{"k", "second"}});
}

// A commit that fails at any storage call leaves the old or the new state and a
// consistent allocator, once the file is reopened.
TEST(Database, ACommitFailingAtAnyStorageCallLosesNothing) {
  std::mt19937_64 rng(7);
  Contents base;
  auto seed = open_memory();
  auto first = random_changes(rng, 60);
  write(*seed.db, first);
  apply_changes(base, first);
  // Closing before the snapshot gives each round below a cleanly closed starting file.
  seed.db.reset();
  const Bytes start = seed.file->snapshot();
  const auto changes = random_changes(rng, 40);
  Contents next = base;
  apply_changes(next, changes);

  for (StoreOp op : {StoreOp::Write, StoreOp::SyncData, StoreOp::SetLen, StoreOp::Read}) {
    // Has no upper bound: the loop ends at the first n the commit does not reach. If a commit
    // makes three writes, n = 1, 2 and 3 each fail one, and n = 4 must succeed.
    for (std::uint64_t n = 1;; ++n) {
      auto m = open_memory(start);
      auto txn = m.db->begin_write();
      ASSERT_TRUE(txn);
      {
        auto table = txn->open_table(kStore);
        ASSERT_TRUE(table);
        for (const auto& [k, v] : changes) {
          if (v) {
            ASSERT_TRUE(table->insert(k, *v));
          } else {
            ASSERT_TRUE(table->remove(k));
          }
        }
      }
      // Armed only after the changes are made, so the failing call is one made by the commit.
      m.file->fail_nth(op, n);
      auto committed = txn->commit();
      const bool failed = m.file->seen >= n;
      // Disarmed before going on, so that a refusal of the later commit comes from the database
      // and not from the storage.
      m.file->fail_nth(op, 0);
      if (!failed) {
        ASSERT_TRUE(committed) << committed.error().debug();
        break;
      }
      // Going on after the failure: later commits are refused, nothing is written.
      auto later = m.db->begin_write();
      ASSERT_TRUE(later);
      if (!committed) {
        EXPECT_FALSE(later->commit());
      }
      m.db.reset();
      auto reopened = open_memory(m.file->snapshot());
      ASSERT_TRUE(reopened.db) << op_name(op) << " " << n;
      auto contents = read_all(*reopened.db);
      ASSERT_TRUE(contents);
      EXPECT_TRUE(*contents == base || *contents == next) << op_name(op) << " " << n;
      // A commit may report success although a storage call failed. Then the old state is no
      // longer acceptable.
      if (committed) {
        EXPECT_EQ(*contents, next) << op_name(op) << " " << n;
      }
      expect_no_leak(reopened.db->page_manager());
    }
  }
}

// A damaged freed-pages tree neither stops writing nor frees a page on its word: the
// commit starts a new tree, the pages the old one listed stay allocated, and the next
// open's repair finds them free. Damage that the checksum shows either way: a page type
// destroyed, and a record's page number changed to a page in use.
TEST(Database, ADamagedFreedPagesTreeIsLeftToTheNextRepair) {
  enum class Damage { PageType, RecordNamesAPageInUse };
  for (Damage damage : {Damage::PageType, Damage::RecordNamesAPageInUse}) {
    SCOPED_TRACE(damage == Damage::PageType ? "page type" : "record names a page in use");
    auto m = open_memory();
    write(*m.db, {{"a", std::string(3000, 'a')}});
    write(*m.db, {{"a", std::string(3000, 'b')}});  // a freed-pages record of the first value's pages
    auto& pm0 = m.db->page_manager();
    const PageId freed_root = pm0.freed_pages_root()->root;
    const PageId in_use = pm0.tables_root()->root;
    Bytes freed_page;
    {
      auto page = pm0.read_page(freed_root, ReadHint::None);
      freed_page.assign(page->bytes.bytes().begin(), page->bytes.bytes().end());
    }
    // What the freed-pages tree held before the damage: its page and the pages it lists.
    std::vector<PageId> leaked = raw_pages_in_use(pm0).listed;
    ASSERT_FALSE(leaked.empty());
    leaked.push_back(freed_root);
    m.db.reset();  // a clean close
    Bytes image = m.file->snapshot();
    const std::uint64_t at = find_page(image, ByteView(freed_page));
    if (damage == Damage::PageType) {
      image[at] = 7;
    } else {
      // The leaf's one pair: 16-byte key after the value end offset, then the record.
      const std::uint64_t record = at + 4 + 4 + 16;
      ASSERT_GE(load_u16(image.data() + record), 1u);
      in_use.encode(image.data() + record + 2);
    }
    auto d = open_memory(image);
    ASSERT_TRUE(d.db);
    auto& pm = d.db->page_manager();
    for (int i = 0; i < 3; ++i) write(*d.db, {{numbered("b", i), "new"}});
    EXPECT_FALSE(pm.needs_recovery());
    EXPECT_TRUE(pm.repairs_at_next_open());
    const auto allocated = pm.allocated_pages();
    for (PageId page : leaked) {
      EXPECT_TRUE(std::find(allocated.begin(), allocated.end(), page) != allocated.end())
          << page.to_string() << " was freed";
    }
    expect_contents(*d.db, {{"a", std::string(3000, 'b')}, {"b0", "new"}, {"b1", "new"}, {"b2", "new"}});
    ASSERT_TRUE(trees_verify(pm));
    d.db.reset();

    auto r = open_memory(d.file->snapshot());
    ASSERT_TRUE(r.db);
    expect_contents(*r.db, {{"a", std::string(3000, 'b')}, {"b0", "new"}, {"b1", "new"}, {"b2", "new"}});
    expect_no_leak(r.db->page_manager());
    write(*r.db, {{"c", "after the repair"}});
    EXPECT_FALSE(r.db->page_manager().repairs_at_next_open());
  }
}

// Once the file needs recovery a commit releases nothing: it fails at once, close saves
// nothing, and the next open repairs.
TEST(Database, ACommitAfterAFaultReleasesNothing) {
  auto m = open_memory();
  write(*m.db, {{"a", std::string(3000, 'a')}});
  write(*m.db, {{"a", std::string(3000, 'b')}});  // a freed-pages record the next commit would release
  auto& pm = m.db->page_manager();
  const auto listed = raw_pages_in_use(pm).listed;
  // An empty list would let the loop over it below pass without checking anything.
  ASSERT_FALSE(listed.empty());
  pm.mark_needs_recovery();
  auto txn = m.db->begin_write();
  ASSERT_TRUE(txn);
  {
    auto table = txn->open_table(kStore);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->insert("b", "x"));
  }
  auto committed = txn->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().debug(), "Storage(Corrupted(\"the database needs recovery; close and re-open it\"))");
  const auto still = pm.allocated_pages();
  for (PageId p : listed) EXPECT_NE(std::find(still.begin(), still.end(), p), still.end()) << p.to_string();
  m.db.reset();
  bool repaired = false;
  auto options = test_options();
  options.repair_callback = [&](RepairProgress&) { repaired = true; };
  auto again = open_memory(m.file->snapshot(), options);
  ASSERT_TRUE(again.db);
  EXPECT_TRUE(repaired);
  expect_contents(*again.db, {{"a", std::string(3000, 'b')}});
  expect_no_leak(again.db->page_manager());
}

// Power fails at a sync: every image the disk may hold opens, and holds the last
// acknowledged commit or the one in flight.
class CrashAtSync final : public BackingStore {
 public:
  CrashAtSync(std::unique_ptr<BackingStore> inner, std::shared_ptr<PowerLossFile> file, std::int64_t sync)
      : inner_(std::move(inner)), file_(std::move(file)), left_(sync) {}
  IoResult<std::uint64_t> len() override { return inner_->len(); }
  IoResult<void> read(std::uint64_t offset, MutableByteView out) override { return inner_->read(offset, out); }
  IoResult<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  IoResult<void> write(std::uint64_t offset, ByteView bytes) override { return inner_->write(offset, bytes); }
  IoResult<void> sync_data() override {
    // Tested before it is decremented: 0 crashes at the first sync, 2 at the third. Afterwards the
    // count is negative, so the crash is set up once.
    if (left_-- == 0) {
      std::lock_guard lock(file_->mutex);
      file_->crash_after = 0;
    }
    return inner_->sync_data();
  }

 private:
  std::unique_ptr<BackingStore> inner_;
  // Shared with the test, which takes the disk images from it after the database and this store
  // are gone.
  std::shared_ptr<PowerLossFile> file_;
  std::int64_t left_;
};

TEST(Database, PowerLossAtAnySyncKeepsACommittedState) {
  // Several levels, growth past the first region's data and shrinking back.
  std::vector<Changes> commits;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 4; ++i) {
    Changes grow;
    // Commits 120 values of 3500 bytes, 420,000 bytes a round, under the keys k0 to k479 over the
    // four rounds. The random changes use the prefix "key", so the shrinking commit below leaves
    // theirs alone.
    for (int k = 0; k < 120; ++k) grow.push_back({numbered("k", i * 120 + k), std::string(3500, 'a' + i)});
    commits.push_back(grow);
  }
  commits.push_back(random_changes(rng, 30));
  Changes shrink;
  for (int k = 0; k < 480; k += 1) shrink.push_back({numbered("k", k), std::nullopt});
  commits.push_back(shrink);
  commits.push_back(random_changes(rng, 20));
  // `states[i]` is the content after i commits, starting with the empty database.
  std::vector<Contents> states{{}};
  for (const auto& c : commits) {
    states.push_back(states.back());
    apply_changes(states.back(), c);
  }

  // Moves the crash one sync later each round, until a run finishes without reaching it.
  for (std::int64_t crash = 0;; ++crash) {
    auto [inner, file] = PowerLossStore::create();
    auto wrapper = std::make_unique<CrashAtSync>(std::move(inner), file, crash);
    std::size_t acknowledged = 0;
    {
      auto db = open_store(std::move(wrapper));
      // The crash may hit while the file is being created; then no commit is acknowledged and the
      // empty state is expected.
      if (db) {
        for (const auto& c : commits) {
          auto txn = db->begin_write();
          if (!txn) break;
          bool ok = true;
          {
            auto table = txn->open_table(kStore);
            ok = bool(table);
            for (const auto& [k, v] : c) {
              if (!ok) break;
              ok = v ? bool(table->insert(k, *v)) : bool(table->remove(k));
            }
          }
          if (!ok || !txn->commit()) break;
          ++acknowledged;
        }
      }
    }
    if (!file->crashed) {
      ASSERT_EQ(acknowledged, commits.size());
      break;
    }
    // Seeded with the crash number, so a failing round gives the same random image when run again.
    std::mt19937_64 image_rng(static_cast<std::uint64_t>(crash));
    std::vector<Bytes> images{file->image_with_none_pending(), file->image_with_all_pending(),
                              file->image_after_crash(image_rng)};
    for (const auto& image : images) {
      if (image.empty()) continue;  // the power went before the file held anything
      auto [s, f] = MemoryStore::create(image);
      auto db = open_store(std::move(s));
      ASSERT_TRUE(db) << "crash at sync " << crash << ": " << db.error().debug();
      auto contents = read_all(*db);
      ASSERT_TRUE(contents) << contents.error().debug();
      const bool last = *contents == states[acknowledged];
      // After two acknowledged commits, `states[2]` and `states[3]` are both valid. Once all seven
      // are acknowledged there is no next state, and the bound keeps the index inside the vector.
      const bool in_flight = acknowledged + 1 < states.size() && *contents == states[acknowledged + 1];
      EXPECT_TRUE(last || in_flight) << "crash at sync " << crash << " after " << acknowledged << " commits";
      EXPECT_TRUE(trees_verify(db->page_manager()));
      expect_no_leak(db->page_manager());
    }
  }
}

}  // namespace
}  // namespace nesk
