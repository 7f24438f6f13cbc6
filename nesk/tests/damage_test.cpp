// Damage that a disk can leave in a file, met by an open database: every read answers with
// the committed value or an error, never with a wrong value or a silent absence; no
// commit is built on a damaged page; and what an open refused stays refused at the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine_fixture.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_store/xxh3.h"
#include "tree_store/table_tree.h"

namespace nesk {
namespace {

using namespace testing;

const TreeFormat kStrings = TreeFormat::of(codec::kString, codec::kString);

Bytes bytes_of_page(PageManager& pm, PageId page) {
  auto ref = pm.read_page(page, ReadHint::None);
  EXPECT_TRUE(ref);
  return Bytes(ref->bytes.bytes().begin(), ref->bytes.bytes().end());
}

// A closed file whose table "store" is two levels deep, and where its pages lie.
struct Layout {
  Bytes image;
  Contents contents;
  std::uint64_t catalog = 0;      // the table tree's one leaf
  std::uint64_t store_root = 0;   // a branch
  std::vector<std::uint64_t> leaves;
};

Layout two_level_store() {
  Layout out;
  auto m = open_memory();
  std::vector<std::pair<std::string, std::optional<std::string>>> changes;
  for (int i = 0; i < 400; ++i) changes.push_back({numbered("k", i), std::string(60, char('a' + i % 26))});
  write(*m.db, changes);
  apply_changes(out.contents, changes);
  auto& pm = m.db->page_manager();
  PageManagerStore store(pm);
  const auto tables = pm.tables_root();
  auto state = TableCatalog(store, tables).open_table("store", TypeSpec::string(), TypeSpec::string());
  EXPECT_TRUE(state);
  std::vector<PageId> pages;
  auto visitor = TreeReader(store, state->root, kStrings, ReadHint::Clean).visit_pages();
  while (auto next = visitor.next()) {
    if (!*next) break;
    pages.push_back(**next);
  }
  EXPECT_GT(pages.size(), 3u);
  const Bytes catalog = bytes_of_page(pm, tables->root);
  const Bytes root = bytes_of_page(pm, pages[0]);
  std::vector<Bytes> leaves;
  for (std::size_t i = 1; i < pages.size(); ++i) leaves.push_back(bytes_of_page(pm, pages[i]));
  m.db.reset();
  out.image = m.file->snapshot();
  out.catalog = find_page(out.image, ByteView(catalog));
  out.store_root = find_page(out.image, ByteView(root));
  for (const Bytes& leaf : leaves) out.leaves.push_back(find_page(out.image, ByteView(leaf)));
  return out;
}

void swap_pages(Bytes& image, std::uint64_t a, std::uint64_t b) {
  std::swap_ranges(image.begin() + static_cast<std::ptrdiff_t>(a), image.begin() + static_cast<std::ptrdiff_t>(a + 4096),
                   image.begin() + static_cast<std::ptrdiff_t>(b));
}

// Reads every key and the whole table as the stores do. Each answer is the model's or an
// error; returns how many reads failed.
std::size_t expect_right_or_error(const EngineDatabase& db, const Contents& model) {
  std::size_t errors = 0;
  auto txn = db.begin_read();
  if (!txn) return model.size() + 1;
  auto table = txn->open_table(kStore);
  if (!table) {
    EXPECT_FALSE(table.error().is<TableOpenError::TableDoesNotExist>()) << "the table vanished";
    return model.size() + 1;
  }
  for (const auto& [key, value] : model) {
    auto got = table->get(key);
    if (!got) {
      EXPECT_TRUE(got.error().is<PageStoreError::Corrupted>()) << got.error().debug();
      ++errors;
      continue;
    }
    EXPECT_EQ(*got, std::optional<std::string>(value)) << key;
  }
  auto absent = table->get("absent");
  if (absent) {
    EXPECT_EQ(*absent, std::optional<std::string>()) << "an absent key";
  }
  auto range = table->range();
  if (!range) return errors + 1;
  Contents walked;
  for (;;) {
    auto entry = range->next();
    if (!entry) return errors + 1;  // the walk met the damage
    if (!*entry) break;
    walked[std::string((*entry)->key)] = std::string((*entry)->value);
  }
  EXPECT_EQ(walked, model) << "a walk that ends without an error holds every pair";
  return errors;
}

TEST(DamagedPages, ReadsReportTheDamageAndNoCommitIsBuiltOnIt) {
  const Layout base = two_level_store();
  struct Case {
    const char* what;
    void (*damage)(const Layout&, Bytes&);
    bool writes_fail;  // every write must pass the damaged page
  };
  const Case cases[] = {
      {"a bit of the table's name in the catalog",
       [](const Layout& l, Bytes& image) {
         const auto page = image.begin() + static_cast<std::ptrdiff_t>(l.catalog);
         const std::string name = "store";
         auto at = std::search(page, page + 4096, name.begin(), name.end());
         ASSERT_NE(at, page + 4096);
         at[3] ^= 0x01;  // "stose"
       },
       true},
      {"a byte of a leaf", [](const Layout& l, Bytes& image) { image[l.leaves[1] + 40] ^= 0x20; }, false},
      {"the root branch swapped with a leaf",
       [](const Layout& l, Bytes& image) { swap_pages(image, l.store_root, l.leaves[0]); }, true},
      {"the catalog swapped with a leaf", [](const Layout& l, Bytes& image) { swap_pages(image, l.catalog, l.leaves[2]); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = base.image;
    c.damage(base, image);
    if (HasFatalFailure()) return;
    auto m = open_memory(image);
    ASSERT_TRUE(m.db);
    Contents model = base.contents;
    EXPECT_GT(expect_right_or_error(*m.db, model), 0u);
    // Writes that meet the damage commit nothing; others go on.
    for (int i = 0; i < 3; ++i) {
      auto txn = m.db->begin_write();
      ASSERT_TRUE(txn);
      bool inserted = false;
      {
        auto table = txn->open_table(kStore);
        if (table) inserted = bool(table->insert(numbered("k", 10 + 150 * i), "new"));
      }
      const bool committed = inserted && bool(txn->commit());
      EXPECT_FALSE(c.writes_fail && committed) << "a commit was built on the damaged page";
      if (committed) model[numbered("k", 10 + 150 * i)] = "new";
      EXPECT_FALSE(m.db->page_manager().needs_recovery());
    }
    EXPECT_GT(expect_right_or_error(*m.db, model), 0u);
    m.db.reset();
    auto again = open_memory(m.file->snapshot());
    ASSERT_TRUE(again.db);
    EXPECT_GT(expect_right_or_error(*again.db, model), 0u) << "the damage was hidden by the commits";
  }
}

// Two commits, then the process stops (the file needs repair): the slot of the second
// commit has a damaged checksum, and the first commit's tree is damaged too. The repair
// refuses both, and it must refuse them again at the next open: no header write may
// give the damaged slot a valid checksum.
TEST(DamagedSlots, ARefusedSlotIsNotAdoptedAtTheNextOpen) {
  auto m = open_memory();
  write(*m.db, {{"k", "first"}});
  const Bytes first_leaf = bytes_of_page(m.db->page_manager(), m.db->page_manager().tables_root()->root);
  write(*m.db, {{"k", "second"}});
  Bytes image = m.file->snapshot();  // left open
  m.db.reset();
  const bool slot1_primary = (image[9] & 1) != 0;
  image[(slot1_primary ? 192 : 64) + 5] ^= 0x01;  // checksummed, otherwise unused
  image[find_page(image, ByteView(first_leaf)) + 20] ^= 0x01;
  const Bytes slots_before(image.begin() + 64, image.begin() + 320);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [store, file] = MemoryStore::create(image);
    auto failed = open_store(std::move(store));
    ASSERT_FALSE(failed) << "attempt " << attempt << " adopted a refused slot";
    EXPECT_EQ(failed.error().debug(), "Storage(Corrupted(\"Failed to repair database. All roots are corrupted\"))");
    image = file->snapshot();
    EXPECT_EQ(Bytes(image.begin() + 64, image.begin() + 320), slots_before);
  }
}

// The version byte of the slot not in use is damaged: the slot's checksum shows it, and
// the file opens with its last commit.
TEST(DamagedSlots, ADamagedVersionInTheSlotNotInUseIsOnlyDamage) {
  auto m = open_memory();
  write(*m.db, {{"k", "first"}});
  write(*m.db, {{"k", "second"}});
  m.db.reset();
  Bytes image = m.file->snapshot();
  const bool slot1_primary = (image[9] & 1) != 0;
  image[slot1_primary ? 64 : 192] = 3;
  auto d = open_memory(image);
  ASSERT_TRUE(d.db);
  expect_contents(*d.db, {{"k", "second"}});
  write(*d.db, {{"k", "third"}});
  expect_no_leak(d.db->page_manager());
}

// The file grew and shrank: the older slot's freed-pages records name pages past the new
// end. When the newer slot is damaged, the repair falls back to the older one and takes
// those pages as free.
TEST(DamagedSlots, AfterTheFileShrankTheOlderSlotIsStillUsable) {
  // Small regions: a whole one is given back once it is free.
  auto options = test_options();
  options.region_max_data_pages = 256;
  auto m = open_memory({}, options);
  auto& pm = m.db->page_manager();
  auto values = [](int from, int to, bool set) {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    for (int i = from; i < to; ++i) {
      changes.push_back({numbered("big", i), set ? std::optional<std::string>(std::string(6000, 'x')) : std::nullopt});
    }
    return changes;
  };
  write(*m.db, values(0, 20, true));
  write(*m.db, values(20, 300, true));
  // Room in the first region, so that the removal below writes its pages there.
  write(*m.db, values(0, 20, false));
  write(*m.db, {{"keep", "1"}});
  write(*m.db, {{"keep", "2"}});
  write(*m.db, values(100, 300, false));
  // A later commit frees what the removal gave up and gives the free tail back, while the
  // slot before it still lists those pages.
  Bytes image;
  for (int i = 3; i < 10 && image.empty(); ++i) {
    const std::vector<PageId> listed = raw_pages_in_use(pm).listed;
    const std::uint64_t len = m.file->snapshot().size();
    write(*m.db, {{"keep", std::to_string(i)}});
    if (m.file->snapshot().size() < len &&
        std::any_of(listed.begin(), listed.end(), [&](PageId p) { return !pm.in_file(p); })) {
      image = m.file->snapshot();  // left open
    }
  }
  m.db.reset();
  ASSERT_FALSE(image.empty()) << "no shrink left an older record past the end";
  const bool slot1_primary = (image[9] & 1) != 0;
  image[(slot1_primary ? 192 : 64) + 5] ^= 0x01;
  auto d = open_memory(image, options);
  ASSERT_TRUE(d.db);
  auto contents = read_all(*d.db);
  ASSERT_TRUE(contents) << contents.error().debug();
  EXPECT_EQ(contents->size(), 81u);  // big20 to big99 and keep
  write(*d.db, {{"keep", "again"}});
  expect_no_leak(d.db->page_manager());
}

}  // namespace
}  // namespace nesk
