// The page manager: new file images and the order of their writes, foreign and half-made
// files, allocation and growth, commits and their durability, clean close, and repair.
#include "tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "test_storage.h"
#include "tree_store/page_store/xxh3.h"

namespace nesk {
namespace {

using testing::MemoryFile;
using testing::MemoryStore;
using testing::PowerLossFile;
using testing::PowerLossStore;
using testing::StoreEvent;
using testing::StoreOp;

constexpr std::uint64_t kPage = 4096;
// 388 pages of 4096 bytes: one for the super-header, 130 for the region header and 257 for data.
// Growth, shrink and truncation tests derive their lengths from the same sum, so a change to the
// initial layout must be carried through all of them.
constexpr std::uint64_t kNewFileLen = 1589248;
// The free index page of a new file, r0.256/0: behind the super-header page and 130
// region header pages.
constexpr std::uint64_t kIndexPageOffset = kPage * (1 + 130 + 256);

// Regions small enough that the exhaustive tests stay cheap: the allocator state of a
// region of 2^20 pages alone is half a megabyte.
PageManagerOptions small_regions(std::uint32_t pages = 1024) {
  // Only the region limit is changed; the other options keep their defaults. A file written with
  // these options is reopened with the same ones in these tests.
  PageManagerOptions options;
  options.region_max_data_pages = pages;
  return options;
}

using Bytes = std::vector<std::uint8_t>;

// The file handle is held beside the manager so that a test can still take snapshots and events
// after `pm.reset()` has closed the database.
struct Opened {
  std::unique_ptr<PageManager> pm;
  std::shared_ptr<MemoryFile> file;
};

// An empty `bytes` makes the manager create a new file. A failed open is recorded with EXPECT,
// because a gtest ASSERT cannot return from a function with a result, and leaves `pm` null. Tests
// that expect the open to fail therefore call open_or_create themselves.
Opened open_bytes(Bytes bytes, const PageManagerOptions& options = {}) {
  auto [store, file] = MemoryStore::create(std::move(bytes));
  auto pm = PageManager::open_or_create(std::move(store), options);
  EXPECT_TRUE(pm) << (pm ? "" : pm.error().debug());
  return Opened{pm ? std::move(*pm) : nullptr, file};
}

// Reads and length queries are dropped, so the expected lists pin only what changes the file or
// makes it durable, in order. A different read pattern does not break them.
std::vector<StoreEvent> durability_events(std::vector<StoreEvent> events) {
  std::erase_if(events, [](const StoreEvent& e) { return e.op == StoreOp::Read || e.op == StoreOp::Len; });
  return events;
}

// A one-page tree in `page`: filled with `fill`, and the root naming it.
TreeRoot fill_tree(PageMut& page, std::uint8_t fill) {
  // The checksum covers the whole block, so it must be taken after the last byte is set: first the
  // fill, then byte 0, then the hash. The fill value is also stored as the root's length, which
  // lets a test tell from the root alone which tree it names.
  std::memset(page.data(), fill, page.size());
  page.data()[0] = 2;  // not a leaf
  return TreeRoot{page.id, xxh3_checksum(ByteView(page.data(), page.size())), fill};
}

// The page handle ends with this function, so the caller holds only the root when it goes on to
// commit, free or release the page.
TreeRoot write_tree(PageManager& pm, std::uint8_t fill) {
  auto page = pm.allocate(kPage, PagePriority::High);
  EXPECT_TRUE(page);
  return fill_tree(*page, fill);
}

// An absent root counts as intact, since an empty tree has no page to check. A page that cannot be
// read gives false just like one with a wrong checksum, so callers need no separate error path.
bool tree_intact(PageManager& pm, const std::optional<TreeRoot>& root) {
  if (!root) return true;
  auto page = pm.read_page(root->root, ReadHint::Clean);
  return page && xxh3_checksum(page->bytes.bytes()) == root->checksum;
}

// What the database layer does with a file that needs recovery, for one-page trees, up
// to start_writing.
void repair(PageManager& pm) {
  // The ASSERTs below return from this function only. A caller that must stop after a failed
  // repair has to ask gtest for a fatal failure itself, as power_loss_at_every_point does.
  ASSERT_TRUE(pm.needs_recovery());
  auto roots = pm.committed_roots();
  // A slot can decode correctly while the pages it names never reached the disk, because a
  // one-phase commit covers header and pages with a single sync. Checking the trees is what
  // reveals this and sends the repair to the other slot.
  if (!tree_intact(pm, roots.tables_root) || !tree_intact(pm, roots.system_tables_root)) {
    ASSERT_FALSE(pm.repair_info().secondary_damaged);
    // The order matters: switch the slot, drop pages cached while checking the rejected commit,
    // then fetch the roots again, because `roots` still holds those of the first slot.
    pm.use_secondary_slot();
    pm.drop_read_cache();
    roots = pm.committed_roots();
    ASSERT_TRUE(tree_intact(pm, roots.tables_root));
    ASSERT_TRUE(tree_intact(pm, roots.system_tables_root));
  }
  // The saved allocator state is discarded and rebuilt from what the roots reach. A page that is
  // not claimed below counts as free afterwards and may be handed out by the next allocation.
  ASSERT_TRUE(pm.reset_allocators());
  // Absent roots are skipped. Each tree here is a single page, so its root is all there is to
  // claim.
  std::vector<PageId> pages;
  for (const auto& r : {roots.tables_root, roots.system_tables_root, roots.freed_pages_root}) {
    if (r) pages.push_back(r->root);
  }
  std::size_t i = 0;
  // Like a walk over the trees, the producer reads each page it names.
  ASSERT_TRUE(pm.claim_pages(
      [&]() -> Result<std::optional<PageId>> {
        // An empty optional ends the claim. The index advances only after the page has been read,
        // so a read error is returned without stepping past that page. Duplicates are allowed
        // because a commit may name one page as both its tables root and its system tables root.
        if (i == pages.size()) return std::optional<PageId>();
        auto page = pm.read_page(pages[i], ReadHint::Clean);
        if (!page) return unexpected(std::move(page).error());
        return std::optional<PageId>(pages[i++]);
      },
      PageManager::ClaimMode::AllowDuplicates));
  // Claims must be complete before this call. The commit after it writes the same roots under the
  // next id, in two phases and without shrinking: a file found at id 1 ends at id 2. Tests that
  // compare ids after a repair have to allow for that step.
  ASSERT_TRUE(pm.finish_repair());
  pm.drop_read_cache();
  ASSERT_TRUE(pm.commit(roots.tables_root, roots.system_tables_root, roots.freed_pages_root,
                        pm.last_committed_id().next(), true, false));
  EXPECT_FALSE(pm.needs_recovery());
  ASSERT_TRUE(pm.start_writing());
}

// A closed file with one commit, id 1, of a one-page tree.
Bytes committed_base(const PageManagerOptions& options = {}) {
  // The tree has fill 1 and lies in page r0.0/0, the first page handed out in a new file.
  auto opened = open_bytes({}, options);
  {
    auto& pm = *opened.pm;
    EXPECT_TRUE(pm.start_writing());
    TreeRoot a = write_tree(pm, 1);
    EXPECT_TRUE(pm.commit(a, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  }
  // Closing before the snapshot is what clears the recovery bit and saves the allocator state. A
  // snapshot taken while the manager is open would look like a crash instead.
  opened.pm.reset();
  return opened.file->snapshot();
}

TEST(PageManagerCreate, NewFileImageAndOrderOfWrites) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  EXPECT_FALSE(pm.needs_recovery());
  // The index page begins at page 387 and ends exactly at the file's end, 388 pages. The data
  // pages before it are not written. The header is written twice with a sync between, so the
  // second write starts only once everything before it is durable. Events carry no contents, so
  // the list cannot tell the two header writes apart.
  std::vector<StoreEvent> expected = {
      {StoreOp::SetLen, kNewFileLen, 0},
      {StoreOp::Write, 0, 320},
      {StoreOp::Write, kPage, 130 * kPage},
      {StoreOp::Write, kIndexPageOffset, kPage},
      {StoreOp::SyncData, 0, 0},
      {StoreOp::Write, 0, 320},
      {StoreOp::SyncData, 0, 0},
      {StoreOp::SyncDirectory, 0, 0},
  };
  EXPECT_EQ(durability_events(opened.file->take_events()), expected);

  Bytes image = opened.file->snapshot();
  ASSERT_EQ(image.size(), kNewFileLen);
  // 1052672 usable bytes are the 257 data pages. The expected header is built through FileLayout
  // and FileHeader, while the byte arrays below pin the on-disk form independently of any encoder.
  auto layout = FileLayout::for_usable_bytes(1052672, 1u << 20, kPage);
  auto header = FileHeader(*layout, TransactionId{0}, PageId{0, 256, 0}).encode(true, false);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 320), Bytes(header.begin(), header.end()));
  const Bytes region_header = {0x01, 0x00, 0x00, 0x00, 0xA0, 0x13, 0x08, 0x00,
                               0x14, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00};
  EXPECT_EQ(Bytes(image.begin() + kPage, image.begin() + kPage + 16), region_header);
  const Bytes index_start = {0x15, 0x00, 0x00, 0x00, 0x9C, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(image.begin() + kIndexPageOffset, image.begin() + kIndexPageOffset + 8), index_start);

  ASSERT_TRUE(pm.start_writing());
  // Byte 9 holds flags: bit 0 names the primary slot and bit 1 says recovery is required.
  // start_writing puts the recovery bit on disk before the first page is allocated, so a crash
  // from here on is noticed by the next open.
  EXPECT_EQ(opened.file->snapshot()[9], 0x02);
  // `pm` is a reference into `opened` and dangles after this reset; only the file may be used
  // below. The close clears the recovery bit again and leaves the length alone.
  opened.pm.reset();
  image = opened.file->snapshot();
  EXPECT_EQ(image[9], 0x00);
  EXPECT_EQ(image.size(), kNewFileLen);
}

TEST(PageManagerCreate, SecondOpenOfACleanFileNeedsNoRecovery) {
  auto opened = open_bytes({});
  opened.pm.reset();
  // The second manager works on a copy of the closed file. A file without commits reports id 0 and
  // no root.
  auto again = open_bytes(opened.file->snapshot());
  EXPECT_FALSE(again.pm->needs_recovery());
  EXPECT_EQ(again.pm->last_committed_id(), TransactionId{0});
  EXPECT_FALSE(again.pm->tables_root());
}

TEST(PageManagerCreate, InterruptedInitializationStartsAgain) {
  // Every prefix of a new file's creation that lacks the magic number is initialized.
  auto [store, file] = PowerLossStore::create();
  { auto pm = PageManager::open_or_create(std::move(store)); }
  // The image with nothing pending holds only what was synced. Using it as the finished file also
  // requires that creation leaves no write unsynced.
  Bytes complete = file->image_with_none_pending();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes without_magic = complete;
  // The magic number fills the first nine bytes. Zeroing it yields a file whose remaining contents
  // were written but whose last step, the magic, was not.
  std::fill(without_magic.begin(), without_magic.begin() + 9, 0);
  Bytes zeros_only(kNewFileLen, 0);
  // Shorter than the magic number itself, so the length alone cannot settle whether this is a
  // database.
  Bytes short_zeros(5, 0);
  // A power loss may tear the header write of the creation: a prefix of it reached the
  // disk, the rest is still zero.
  auto torn = [](Bytes bytes, std::size_t from, std::size_t to) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to), 0);
    return bytes;
  };
  // The cut points follow the header's layout: slot 0 covers bytes 64 to 191 and slot 1 bytes 192
  // to 319. Cutting at 30, 100 and 250 therefore ends the written part before the slots, inside
  // slot 0 and inside slot 1. The last case keeps four of the nine magic bytes and the whole rest
  // of the header.
  std::vector<Case> cases = {Case{"header without magic", without_magic}, Case{"zeros", zeros_only},
                             Case{"five zero bytes", short_zeros},
                             Case{"header torn in the layout", torn(without_magic, 30, 320)},
                             Case{"header torn in slot 0", torn(without_magic, 100, 320)},
                             Case{"header torn in slot 1", torn(without_magic, 250, 320)},
                             Case{"magic number torn", torn(complete, 4, 9)}};
  for (const Case& c : cases) {
    auto opened = open_bytes(c.bytes);
    ASSERT_TRUE(opened.pm) << c.what;
    EXPECT_FALSE(opened.pm->needs_recovery()) << c.what;
    opened.pm.reset();
    // Starting again must give the same bytes as an undisturbed creation, so nothing of the
    // interrupted attempt may survive. The comparison relies on both runs using default options.
    EXPECT_EQ(opened.file->snapshot(), complete) << c.what;
  }
}

TEST(PageManagerCreate, ForeignFilesAreRefusedUntouched) {
  // A fixed seed keeps the random file the same in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  Bytes random(20000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  auto [store, file] = MemoryStore::create();
  { auto pm = PageManager::open_or_create(std::move(store)); }
  Bytes damaged_magic = file->snapshot();
  // One changed bit in the magic number is refused, while a magic number whose tail is zero is
  // taken as a torn write. The difference is that a torn write leaves a prefix of the right bytes
  // followed by zeros.
  damaged_magic[3] ^= 0x20;
  Bytes text = {'h', 'e', 'l', 'l', 'o', '\n'};
  // Creation sets the length once, to kNewFileLen, so a zero file that is one page longer cannot
  // be the remains of it.
  Bytes big_zero_header(kNewFileLen + kPage, 0);  // longer than a new file
  Bytes zero_magic_other_header = file->snapshot();
  std::fill(zero_magic_other_header.begin(), zero_magic_other_header.begin() + 9, 0);
  // Byte 168 lies in slot 0, which starts at 64. With the magic gone, only a header that agrees
  // with a new file's may be initialized over, and this one no longer does.
  zero_magic_other_header[64 + 104] = 9;  // a slot that is not a new file's
  const std::pair<const char*, Bytes> cases[] = {
      {"short text", text},
      {"random bytes", random},
      {"damaged magic", damaged_magic},
      {"long zero file", big_zero_header},
      {"header of another state", zero_magic_other_header},
  };
  for (const auto& [what, bytes] : cases) {
    auto [s, f] = MemoryStore::create(bytes);
    auto pm = PageManager::open_or_create(std::move(s));
    ASSERT_FALSE(pm) << what;
    EXPECT_EQ(pm.error().debug(), "Storage(Corrupted(\"not a database file\"))") << what;
    EXPECT_EQ(f->snapshot(), bytes) << what;
    // Stricter than comparing the bytes: rewriting identical contents, setting the same length or
    // issuing a sync would leave the snapshot equal but still fail here.
    for (const auto& e : f->take_events()) {
      EXPECT_TRUE(e.op == StoreOp::Read || e.op == StoreOp::Len) << what << " " << testing::to_string(e);
    }
  }
}

TEST(PageManagerCreate, DataAfterZeroedHeaderBytesIsNeverInitializedOver) {
  // A database that never grew is as long as a new file; with its first bytes zeroed (a
  // torn write, a tool) it must still not be taken for an interrupted initialization.
  Bytes database = committed_base();
  // Asserted so that the length cannot be what gets this file refused; the decision has to come
  // from its contents.
  ASSERT_EQ(database.size(), kNewFileLen);
  std::fill(database.begin(), database.begin() + kFileHeaderLen, 0);
  // 320 zero bytes and then 23 bytes of text, counting the terminating zero that sizeof includes.
  // At 343 bytes it is shorter than a new file, the opposite length case to the long zero file
  // above.
  Bytes small_foreign(kFileHeaderLen, 0);
  const char text[] = "plain text after zeros";
  small_foreign.insert(small_foreign.end(), text, text + sizeof text);
  for (const Bytes& bytes : {database, small_foreign}) {
    auto [store, file] = MemoryStore::create(bytes);
    auto pm = PageManager::open_or_create(std::move(store));
    ASSERT_FALSE(pm);
    EXPECT_EQ(pm.error().debug(), "Storage(Corrupted(\"not a database file\"))");
    EXPECT_EQ(file->snapshot(), bytes);
  }
}

TEST(PageManagerCreate, TruncatedHeaderIsCorrupted) {
  auto [store, file] = MemoryStore::create();
  { auto pm = PageManager::open_or_create(std::move(store)); }
  const Bytes whole = file->snapshot();
  // Nine bytes is the shortest length that still holds the complete magic number, and 319 is one
  // short of the header. With the magic present the file is recognized, so the error names the
  // truncation instead of calling it foreign, and nothing is initialized.
  for (std::size_t len : {std::size_t{9}, std::size_t{100}, kFileHeaderLen - 1}) {
    Bytes bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
    auto [s, f] = MemoryStore::create(bytes);
    auto pm = PageManager::open_or_create(std::move(s));
    ASSERT_FALSE(pm) << len;
    EXPECT_EQ(pm.error().debug(),
              "Storage(Corrupted(\"file header is truncated: " + std::to_string(len) + " bytes\"))");
    EXPECT_EQ(f->snapshot(), bytes);
  }
}

TEST(PageManagerAllocate, DiscardGivesTheSamePageAgain) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  PageId first;
  {
    auto page = pm.allocate(100, PagePriority::Low);
    ASSERT_TRUE(page);
    first = page->id;
    // A mark that must not be seen again once the page is discarded and allocated anew. The scope
    // ends the page handle before the discard.
    page->data()[0] = 1;
  }
  // 100 bytes are rounded up to one page, and a new file hands out its lowest page first.
  EXPECT_EQ(first, (PageId{0, 0, 0}));
  EXPECT_TRUE(pm.uncommitted(first));
  ASSERT_TRUE(pm.discard_uncommitted());
  EXPECT_FALSE(pm.uncommitted(first));
  {
    auto page = pm.allocate(100, PagePriority::Low);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->id, first);
    EXPECT_EQ(page->data()[0], 0);  // the discarded bytes are gone from the caches
  }
  ASSERT_TRUE(pm.discard_uncommitted());
  // Taking the events empties the log, so the loop below sees only what the commit does.
  opened.file->take_events();
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  // The header is at offset 0 and is the one write a commit without pages needs. A write elsewhere
  // would mean that a discarded page was still waiting to be flushed.
  for (const auto& e : opened.file->take_events()) {
    EXPECT_FALSE(e.op == StoreOp::Write && e.offset != 0) << testing::to_string(e);
  }
}

TEST(PageManagerAllocate, OrdersFollowTheRequestedSize) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  // The order is the smallest one whose block, 4096 << order, holds the request. A request for 0
  // bytes still gets a page, 4097 bytes need order 1, three pages need a block of four (order 2)
  // and nine a block of sixteen (order 4).
  const std::pair<std::uint64_t, std::uint8_t> cases[] = {
      {0, 0}, {1, 0}, {kPage, 0}, {kPage + 1, 1}, {2 * kPage, 1}, {3 * kPage, 2}, {9 * kPage, 4}};
  for (const auto& [bytes, order] : cases) {
    auto page = pm.allocate(bytes, PagePriority::High);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->id.order, order) << bytes;
    // The handle spans the whole block and not just the bytes asked for.
    EXPECT_EQ(page->size(), kPage << order);
  }
}

TEST(PageManagerAllocate, RequestsAboveTheLargestPageAreValueTooLarge) {
  // The largest page is page_size << 20, or less when a region holds fewer pages: either
  // way the request is refused before the file grows for it.
  struct Case {
    std::uint32_t region_pages;
    std::uint64_t bytes;
  };
  // The second and third sizes test overflow. Rounding up to whole pages by adding 4095 would wrap
  // 2^64 - 4095 to exactly 0 and make a huge request look tiny. In the last two cases the region
  // sets the limit: 300 pages hold at most a block of 256, and one byte more needs 512; 1024 pages
  // plus a byte would need 2048.
  const Case cases[] = {{1u << 20, (kPage << 20) + 1}, {1u << 20, ~std::uint64_t{0}},
                        {1u << 20, ~std::uint64_t{0} - kPage + 2}, {300, 256 * kPage + 1}, {1024, 1024 * kPage + 1}};
  for (const Case& c : cases) {
    auto opened = open_bytes({}, small_regions(c.region_pages));
    auto& pm = *opened.pm;
    ASSERT_TRUE(pm.start_writing());
    // Taken after start_writing, so any growth seen below comes from the refused request.
    const std::size_t len = opened.file->snapshot().size();
    auto page = pm.allocate(c.bytes, PagePriority::High);
    ASSERT_FALSE(page) << c.bytes;
    EXPECT_EQ(page.error().debug(), "ValueTooLarge(" + std::to_string(c.bytes) + ")");
    EXPECT_EQ(opened.file->snapshot().size(), len) << c.bytes;
    // An oversized request is the caller's error and not damage: the manager stays usable, and the
    // next line allocates from it.
    EXPECT_FALSE(pm.needs_recovery()) << c.bytes;
    EXPECT_TRUE(pm.allocate(kPage, PagePriority::High));
  }
}

TEST(PageManagerAllocate, GrowsFrom257To514Pages) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  // A new region has 257 data pages, of which page 256 holds the free index. These 256 allocations
  // take pages 0 to 255 and leave none free.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(pm.allocate(kPage, PagePriority::Low));
  opened.file->take_events();
  auto page = pm.allocate(kPage, PagePriority::Low);
  ASSERT_TRUE(page);
  // Page 257 is the first one the growth added; 256 stays with the index. Growth doubles the data
  // pages here from 257 to 514, while the 131 pages of headers stay as they are.
  EXPECT_EQ(page->id, (PageId{0, 257, 0}));
  const std::uint64_t grown_len = kPage * (1 + 130 + 514);
  // No sync of its own: the next commit's sync makes the length durable with the header.
  std::vector<StoreEvent> expected = {{StoreOp::SetLen, grown_len, 0}};
  EXPECT_EQ(durability_events(opened.file->take_events()), expected);
  EXPECT_EQ(opened.file->snapshot().size(), grown_len);
}

TEST(PageManagerAllocate, GrowthKeepsTheReadCache) {
  auto opened = open_bytes(committed_base());
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  // The root is copied, so the checks below do not depend on what the manager reports later.
  const TreeRoot root = *pm.tables_root();
  // This first read brings the page into the cache. Without it the read after the growth would
  // have to go to the file whatever growth does.
  ASSERT_TRUE(tree_intact(pm, root));
  // The base file has its tree in one page and the index in another, which leaves 255 free pages.
  // The 256th allocation is the one that extends the file.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(pm.allocate(kPage, PagePriority::Low));  // grows to 514 pages
  ASSERT_EQ(opened.file->snapshot().size(), kPage * (1 + 130 + 514));
  opened.file->take_events();
  EXPECT_TRUE(tree_intact(pm, root));
  for (const auto& e : opened.file->take_events()) EXPECT_NE(e.op, StoreOp::Read) << testing::to_string(e);
}

TEST(PageManagerAllocate, GrowthOverSeveralSmallRegions) {
  PageManagerOptions options;
  options.region_max_data_pages = 512;
  auto opened = open_bytes({}, options);
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  std::vector<PageId> pages;
  // Two regions of 512 hold 1024 pages at most, so 1500 single pages must reach region 2, the
  // third one.
  for (int i = 0; i < 1500; ++i) {
    auto page = pm.allocate(kPage, PagePriority::Low);
    ASSERT_TRUE(page);
    pages.push_back(page->id);
  }
  // Sorting serves both checks: a page handed out twice would end up next to itself, and the last
  // element lies in the highest region.
  std::sort(pages.begin(), pages.end());
  EXPECT_EQ(std::adjacent_find(pages.begin(), pages.end()), pages.end());
  EXPECT_GE(pages.back().region, 2u);
  // No root names the pages, but they remain allocated, so the close and the reopen have to save
  // and load allocator state for several regions.
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  opened.pm.reset();
  auto again = open_bytes(opened.file->snapshot(), options);
  EXPECT_FALSE(again.pm->needs_recovery());
}

TEST(PageManagerCommit, FlipsThePrimarySlot) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  TreeRoot root = write_tree(pm, 5);
  opened.file->take_events();
  // Shrinking is allowed but gives nothing back here, so no SetLen may show up in the expected
  // list.
  ASSERT_TRUE(pm.commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, true));
  auto events = durability_events(opened.file->take_events());
  // One sync covers both the header and the page, so the order of the two writes does not decide
  // what survives a power loss. Recovery copes by checking the tree against its checksum and
  // falling back to the other slot. The page offset is that of r0.0/0, behind 131 pages of
  // headers.
  std::vector<StoreEvent> expected = {
      {StoreOp::Write, 0, 320}, {StoreOp::Write, 4096 * (1 + 130 + 0), kPage}, {StoreOp::SyncData, 0, 0}};
  EXPECT_EQ(events, expected);
  Bytes image = opened.file->snapshot();
  EXPECT_EQ(image[9], 0x03);  // slot 1 primary, recovery bit set while open
  EXPECT_EQ(pm.tables_root(), root);
  EXPECT_EQ(pm.last_committed_id(), TransactionId{1});
  EXPECT_FALSE(pm.uncommitted(root.root));

  // A two-phase commit writes and syncs the header twice. The root page was flushed by the
  // previous commit, so no page write is expected. The last argument is false, which rules out any
  // truncation.
  ASSERT_TRUE(pm.commit(root, root, std::nullopt, TransactionId{2}, true, false));
  events = durability_events(opened.file->take_events());
  expected = {{StoreOp::Write, 0, 320}, {StoreOp::SyncData, 0, 0}, {StoreOp::Write, 0, 320},
              {StoreOp::SyncData, 0, 0}};
  EXPECT_EQ(events, expected);
  // The primary is slot 0 again. Commits alternate between the slots: id 1 went to slot 1 and id 2
  // to slot 0, so the previous commit stays readable beside the new one.
  EXPECT_EQ(opened.file->snapshot()[9], 0x02);
  auto decoded = FileHeader::decode(opened.file->snapshot());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.slots[0].transaction_id, TransactionId{2});
  EXPECT_EQ(decoded->header.slots[1].transaction_id, TransactionId{1});
  EXPECT_EQ(decoded->header.slots[0].system_tables_root, root);
}

TEST(PageManagerCommit, ShrinksAFreeTailAfterTheHeaderIsDurable) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(pm.allocate(kPage, PagePriority::Low));  // grows to 514
  // After the discard only the index page, 256, is still in use. Pages 257 to 513 form a free tail
  // of 257 pages.
  ASSERT_TRUE(pm.discard_uncommitted());
  opened.file->take_events();
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, true));
  // 257 of 514 pages free at the end: half of them, 128, go.
  const std::uint64_t shrunk_len = kPage * (1 + 130 + 386);
  auto events = durability_events(opened.file->take_events());
  // The count matters as much as the order: the discarded pages must not be written. The
  // truncation comes last because a crash after it, with the old header still on disk, would leave
  // a layout longer than the file.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (StoreEvent{StoreOp::Write, 0, 320}));
  EXPECT_EQ(events[1], (StoreEvent{StoreOp::SyncData, 0, 0}));
  EXPECT_EQ(events[2], (StoreEvent{StoreOp::SetLen, shrunk_len, 0}));
  auto decoded = FileHeader::decode(opened.file->snapshot());
  // The header in the file already carries the shorter layout, so length and header agree when the
  // file is opened again.
  EXPECT_EQ(decoded->header.trailing_pages, 386u);
  opened.pm.reset();
  auto again = open_bytes(opened.file->snapshot());
  EXPECT_FALSE(again.pm->needs_recovery());
}

TEST(PageManagerCommit, WholeFreeLastRegionGoes) {
  PageManagerOptions options;
  options.region_max_data_pages = 256;
  auto opened = open_bytes({}, options);
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  std::vector<PageId> pages;
  for (int i = 0; i < 700; ++i) pages.push_back(pm.allocate(kPage, PagePriority::Low)->id);
  // Committed without shrinking, so `before` records the layout at its full size.
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  auto before = FileHeader::decode(opened.file->snapshot())->header;
  ASSERT_GE(before.num_full_regions + (before.trailing_pages ? 1 : 0), 3u);
  // Region 0 keeps its pages and the later ones lose theirs, which leaves whole regions free at
  // the end of the file for the next commit to drop.
  for (PageId p : pages) {
    if (p.region >= 1) {
      ASSERT_TRUE(pm.free(p));
    }
  }
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, true));
  auto after = FileHeader::decode(opened.file->snapshot())->header;
  EXPECT_LT(after.layout().num_regions(), before.layout().num_regions());
  // The region count alone would pass if only the header changed; the file itself has to be cut to
  // the length its layout gives.
  EXPECT_EQ(opened.file->snapshot().size(), after.layout().len());
}

TEST(PageManagerCommit, FailedTruncationStillReportsTheDurableCommit) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(pm.allocate(kPage, PagePriority::Low));
  ASSERT_TRUE(pm.discard_uncommitted());
  // Armed only now because the growth above calls SetLen as well; the first call from here on is
  // the truncation.
  opened.file->fail_nth(StoreOp::SetLen, 1);
  // The header was durable before the truncation failed, so the commit must report success: an
  // error would tell the caller that id 1 was lost when the next open will find it.
  ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, true));
  EXPECT_EQ(pm.last_committed_id(), TransactionId{1});
  EXPECT_TRUE(pm.needs_recovery());
  opened.pm.reset();
  // The file is longer than its header's layout: the next open repairs it.
  Bytes image = opened.file->snapshot();
  auto again = open_bytes(image);
  EXPECT_TRUE(again.pm->needs_recovery());
  EXPECT_EQ(again.pm->last_committed_id(), TransactionId{1});
  repair(*again.pm);
}

TEST(PageManagerCommit, AfterAFailureOnlyErrors) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  TreeRoot root = write_tree(pm, 1);
  // The first sync from here on is the commit's own, so the header write has been issued but is
  // not known to be durable.
  opened.file->fail_nth(StoreOp::SyncData, 1);
  auto failed = pm.commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<PageStoreError::Io>());
  EXPECT_TRUE(pm.needs_recovery());
  EXPECT_EQ(pm.last_committed_id(), TransactionId{0});  // memory still names the old slot
  // The original error is reported once. Later calls get PreviousIo and do not try the storage
  // again.
  EXPECT_EQ(pm.commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, false).error().debug(),
            "PreviousIo");
  EXPECT_EQ(pm.discard_uncommitted().error().debug(), "PreviousIo");
}

TEST(PageManagerCommit, NeedsRecoveryWithoutAnIoErrorAsksToReopen) {
  auto opened = open_bytes({});
  ASSERT_TRUE(opened.pm->start_writing());
  // A snapshot of a file that is open for writing serves as a crash image: the recovery bit is set
  // and no close has saved the allocators.
  auto crashed = open_bytes(opened.file->snapshot());
  auto& pm = *crashed.pm;
  ASSERT_TRUE(pm.needs_recovery());
  auto r = pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, false);
  ASSERT_FALSE(r);
  // No I/O failed in this manager, so the error is Corrupted and not PreviousIo. Discarding and
  // start_writing are refused too until the repair has run.
  EXPECT_TRUE(r.error().is<PageStoreError::Corrupted>());
  EXPECT_FALSE(pm.discard_uncommitted());
  EXPECT_FALSE(pm.start_writing());
}

TEST(PageManagerCommit, NothingIsAllocatedOrCommittedBeforeStartWriting) {
  // A clean header beside the allocator state of an earlier open: after a crash the next
  // open would load that state and hand the committed page out again.
  auto opened = open_bytes(committed_base());
  auto& pm = *opened.pm;
  const Bytes before = opened.file->snapshot();
  auto page = pm.allocate(kPage, PagePriority::High);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().debug(), "Corrupted(\"allocation before the database was opened for writing\")");
  // Both values are tried so that the path which may shrink is refused in the same way. A repair
  // is the one place in these tests where a commit precedes start_writing, and there it follows
  // finish_repair.
  for (bool shrink : {false, true}) {
    auto committed = pm.commit(pm.tables_root(), std::nullopt, std::nullopt, TransactionId{2}, false, shrink);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().debug(), "Corrupted(\"commit before the database was opened for writing\")");
  }
  // The refusals leave no trace: no recovery is asked for, the file is unchanged, and
  // start_writing still works afterwards.
  EXPECT_FALSE(pm.needs_recovery());
  EXPECT_EQ(opened.file->snapshot(), before);
  ASSERT_TRUE(pm.start_writing());
  EXPECT_TRUE(pm.allocate(kPage, PagePriority::High));
}

TEST(PageManagerIndexPage, NeitherFreedNorClaimedOutsideARepair) {
  // A damaged freed-pages record may name the index page. Freed, it would go to the next
  // tree, and the close would save the index over that tree.
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  const PageId index{0, 256, 0};
  // Free, release and claim must give this same text, so each of the three ways to change a page's
  // owner is guarded.
  const std::string refusal = "Corrupted(\"page r0.256/0 holds the region free index\")";
  auto freed = pm.free(index);
  ASSERT_FALSE(freed);
  EXPECT_EQ(freed.error().debug(), refusal);
  auto released = pm.release_if_uncommitted(index);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().debug(), refusal);
  bool served = false;
  auto claimed = pm.claim_pages(
      [&]() -> Result<std::optional<PageId>> {
        // The first call names the index page; any later call returns the empty optional that ends
        // the claim.
        return std::exchange(served, true) ? std::optional<PageId>() : std::optional<PageId>(index);
      },
      PageManager::ClaimMode::AllowDuplicates);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().debug(), refusal);
  // A bad record is refused as an error of that call and does not stop the manager, so the
  // ordinary commit below has to succeed.
  EXPECT_FALSE(pm.needs_recovery());

  TreeRoot root = write_tree(pm, 7);
  EXPECT_NE(root.root, index);
  ASSERT_TRUE(pm.commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  opened.pm.reset();
  auto again = open_bytes(opened.file->snapshot());
  EXPECT_FALSE(again.pm->needs_recovery());
  // Had the tree been placed on the index page, saving the index at close would have overwritten
  // it and this checksum would fail.
  EXPECT_TRUE(tree_intact(*again.pm, again.pm->tables_root()));
}

TEST(PageManagerIndexPage, RelocatedByARepairSurvivesADiscard) {
  // The header names the committed tree's page for the index (its index field carries no
  // checksum), so the repair moves the index. A discard before the repair's commit must
  // not give the new index page back to the next tree.
  auto opened = open_bytes({});
  ASSERT_TRUE(opened.pm->start_writing());
  TreeRoot root = write_tree(*opened.pm, 3);
  ASSERT_TRUE(opened.pm->commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  Bytes crashed = opened.file->snapshot();
  // Byte 32 of the header holds the page id of the free index. Overwriting it makes the index and
  // the committed tree claim one page.
  root.root.encode(&crashed[32]);
  auto again = open_bytes(crashed);
  auto& pm = *again.pm;
  ASSERT_TRUE(pm.needs_recovery());
  ASSERT_TRUE(pm.reset_allocators());
  bool served = false;
  ASSERT_TRUE(pm.claim_pages(
      [&]() -> Result<std::optional<PageId>> {
        return std::exchange(served, true) ? std::optional<PageId>() : std::optional<PageId>(root.root);
      },
      PageManager::ClaimMode::Unique));
  // The tree's page was claimed above, so this call has to place the index elsewhere. The page it
  // picks is new since the last commit, which is why the discard that follows could mistake it for
  // an ordinary uncommitted page.
  ASSERT_TRUE(pm.finish_repair());
  ASSERT_TRUE(pm.discard_uncommitted());
  // Discarding and start_writing succeed straight after finish_repair, without the commit that the
  // repair helper adds.
  ASSERT_TRUE(pm.start_writing());
  TreeRoot next = write_tree(pm, 9);
  ASSERT_TRUE(pm.commit(next, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  again.pm.reset();
  auto reopened = open_bytes(again.file->snapshot());
  EXPECT_FALSE(reopened.pm->needs_recovery());
  // A new tree that shared its page with the index would have been overwritten at close and would
  // fail its checksum here.
  EXPECT_TRUE(tree_intact(*reopened.pm, reopened.pm->tables_root()));
}

TEST(PageManagerPages, PageIdsAreRangeChecked) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  // The fields are region, index and order, and the file has one region of 257 pages. In turn: a
  // region that does not exist, the index just past the last page, an order above the largest
  // (20), a block that lies beyond the end, and a block of 512 pages that is too long although it
  // starts at 0.
  const PageId outside[] = {{1, 0, 0}, {0, 257, 0}, {0, 0, 21}, {0, 128, 8}, {0, 0, 9}};
  for (PageId p : outside) {
    auto read = pm.read_page(p, ReadHint::None);
    ASSERT_FALSE(read) << p.to_string();
    EXPECT_TRUE(read.error().is<PageStoreError::Corrupted>());
    EXPECT_FALSE(pm.write_page(p)) << p.to_string();
    EXPECT_FALSE(pm.free(p)) << p.to_string();
  }
  std::size_t served = 0;
  EXPECT_FALSE(pm.claim_pages(
      [&]() -> Result<std::optional<PageId>> {
        return served++ == 0 ? std::optional<PageId>(PageId{3, 0, 0}) : std::optional<PageId>();
      },
      PageManager::ClaimMode::Unique));
  EXPECT_FALSE(pm.free(PageId{0, 5, 0}));  // not allocated: a double free is refused
  // Bad ids are refused as errors of the single call. They must not put the manager into the state
  // where only errors follow.
  EXPECT_FALSE(pm.needs_recovery());
}

TEST(PageManagerPages, APageNamedAtTheWrongOrderLeavesTheRealOneWorking) {
  // A damaged parent names the committed page r0.0/0 as r0.0/1: same offset, twice the
  // length. Reading it must not make the real page unreadable, unfreeable or unallocatable.
  auto opened = open_bytes(committed_base());
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  const TreeRoot root = *pm.tables_root();
  ASSERT_EQ(root.root, (PageId{0, 0, 0}));
  const PageId wrong{0, 0, 1};
  // The handle is dropped when the lambda returns, so what remains between the calls is only what
  // the manager itself keeps about the wrong page.
  auto read_wrong = [&] {
    auto page = pm.read_page(wrong, ReadHint::Clean);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 2 * kPage);
  };
  read_wrong();
  // Both ids start at the same offset. If the two-page read were served for the real id, the
  // checksum would run over 8192 bytes instead of 4096 and fail.
  EXPECT_TRUE(tree_intact(pm, root));
  read_wrong();
  EXPECT_FALSE(pm.free(wrong));  // never allocated at that order
  read_wrong();
  ASSERT_TRUE(pm.free(root.root));
  // This reads the wrong page once more after the real one was freed. The allocation that follows
  // must still hand out r0.0/0.
  read_wrong();
  auto again = pm.allocate(kPage, PagePriority::High);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->id, root.root);
  EXPECT_FALSE(pm.needs_recovery());
}

TEST(PageManagerPages, WrittenPagesReadBackAndReleaseIfUncommitted) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  TreeRoot a = write_tree(pm, 3);
  {
    // An uncommitted page may be opened for writing again and comes back with its contents. The
    // edit makes the checksum in `a` stale, so the test compares byte 5 from here on and does not
    // call tree_intact.
    auto page = pm.write_page(a.root);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->data()[5], 3);
    page->data()[5] = 4;
  }
  EXPECT_EQ(pm.read_page(a.root, ReadHint::None)->data()[5], 4);
  TreeRoot b = write_tree(pm, 6);
  auto released = pm.release_if_uncommitted(b.root);
  ASSERT_TRUE(released);
  // True means that the page was given back. After the commit the same call on `a` returns false
  // and leaves the page alone, so callers can use it without knowing a page's state.
  EXPECT_TRUE(*released);
  ASSERT_TRUE(pm.commit(a, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  released = pm.release_if_uncommitted(a.root);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  EXPECT_EQ(pm.read_page(a.root, ReadHint::Clean)->data()[5], 4);
  // A committed page is never written in place.
  auto in_place = pm.write_page(a.root);
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().debug(), "Corrupted(\"assertion failed: write to committed page r0.0/0\")");
  // Unlike a page id out of range, a write to a committed page marks the manager as needing
  // recovery.
  EXPECT_TRUE(pm.needs_recovery());
  // Later refusals say why recovery is needed, after a second fault too.
  (void)pm.free(PageId{0, 0, 1});
  const std::string later =
      "Corrupted(\"the database needs recovery; close and re-open it (after: assertion failed: write to committed page "
      "r0.0/0)\")";
  EXPECT_EQ(pm.commit(a, std::nullopt, std::nullopt, TransactionId{2}, false, false).error().debug(), later);
  EXPECT_EQ(pm.discard_uncommitted().error().debug(), later);
}

TEST(PageManagerClose, ReopenLoadsTheSavedAllocatorState) {
  PageManagerOptions options;
  options.region_max_data_pages = 1024;
  auto opened = open_bytes({}, options);
  std::vector<PageId> kept;
  {
    auto& pm = *opened.pm;
    ASSERT_TRUE(pm.start_writing());
    // Requests of one, two and three pages give blocks of order 0, 1 and 2, so the saved state
    // covers several orders and not only single pages.
    for (int i = 0; i < 40; ++i) kept.push_back(pm.allocate((i % 3 + 1) * kPage, PagePriority::High)->id);
    // Freeing every fourth page, beginning with the first, leaves holes between pages in use. An
    // allocator that came back empty or full would not give the page expected below.
    for (int i = 0; i < 40; i += 4) ASSERT_TRUE(pm.free(kept[i]));
    ASSERT_TRUE(pm.commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  }
  opened.pm.reset();
  Bytes closed = opened.file->snapshot();
  EXPECT_EQ(closed[9] & 2, 0);

  auto again = open_bytes(closed, options);
  EXPECT_FALSE(again.pm->needs_recovery());
  ASSERT_TRUE(again.pm->start_writing());
  {
    auto fresh = again.pm->allocate(kPage, PagePriority::High);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->id, kept[0]);  // the lowest freed page, not one still in use
  }
  // Undoes the test allocation, so that the second close has the same state to save as the first.
  ASSERT_TRUE(again.pm->discard_uncommitted());
  again.pm.reset();
  // Loaded and saved again unchanged: the same bytes.
  EXPECT_EQ(again.file->snapshot(), closed);
}

TEST(PageManagerClose, FileLeftOpenNeedsRecovery) {
  auto opened = open_bytes({});
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  TreeRoot root = write_tree(pm, 8);
  ASSERT_TRUE(pm.commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  Bytes crashed = opened.file->snapshot();
  auto again = open_bytes(crashed);
  ASSERT_TRUE(again.pm->needs_recovery());
  // The committed roots can be read before the repair; recovery concerns the allocator state,
  // which has to be rebuilt from them.
  EXPECT_EQ(again.pm->tables_root(), root);
  // Repair must find the page free until it claims it.
  repair(*again.pm);
  auto next = again.pm->allocate(kPage, PagePriority::High);
  ASSERT_TRUE(next);
  // The claim made the tree's page count as in use. Had the repair missed it, this allocation
  // could return the page and the next write would destroy the committed tree.
  EXPECT_NE(next->id, root.root);
}

TEST(PageManagerClose, CloseWhileRecoveryIsNeededSavesNothing) {
  auto opened = open_bytes({});
  ASSERT_TRUE(opened.pm->start_writing());
  // Taken while the file is open for writing, so its recovery bit is set.
  Bytes crashed = opened.file->snapshot();
  auto again = open_bytes(crashed);
  ASSERT_TRUE(again.pm->needs_recovery());
  again.file->take_events();
  again.pm.reset();
  for (const auto& e : again.file->take_events()) EXPECT_NE(e.op, StoreOp::Write) << testing::to_string(e);
  // The recovery bit is still there, so a later open is asked to repair again instead of loading
  // allocator state that was not rebuilt.
  EXPECT_EQ(again.file->snapshot()[9] & 2, 2);
}

TEST(PageManagerClose, RunningOutOfMemoryIsAnErrorAndCloseSwallowsIt) {
  const std::string oom = "Io(Custom { kind: OutOfMemory, error: \"memory allocation failed\" })";
  {
    auto [s, f] = MemoryStore::create(committed_base());
    // The first read throws, so the failure strikes inside open_or_create. It must come back as an
    // error, wrapped in Storage as the open reports it, and not as an exception.
    f->throw_at_nth(StoreOp::Read, 1);
    auto pm = PageManager::open_or_create(std::move(s));
    ASSERT_FALSE(pm);
    EXPECT_EQ(pm.error().debug(), "Storage(" + oom + ")");
  }
  auto opened = open_bytes(committed_base());
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  TreeRoot b = write_tree(pm, 2);
  // The commit's first write throws. The same error text comes back without the Storage wrapper,
  // and the manager then asks for recovery as it does after a failed write.
  opened.file->throw_at_nth(StoreOp::Write, 1);
  auto committed = pm.commit(b, std::nullopt, std::nullopt, TransactionId{2}, false, false);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().debug(), oom);
  EXPECT_TRUE(pm.needs_recovery());

  // A close that runs out of memory while it saves leaves a file marked for repair.
  auto clean = open_bytes(committed_base());
  ASSERT_TRUE(clean.pm->start_writing());
  // start_writing has already written the recovery bit, so the next write is one made by the
  // close. The exception must not leave the manager's destructor, and the bit stays set on disk.
  clean.file->throw_at_nth(StoreOp::Write, 1);
  clean.pm.reset();
  auto reopened = open_bytes(clean.file->snapshot());
  EXPECT_TRUE(reopened.pm->needs_recovery());
}

TEST(PageManagerRecovery, FailedFinishLeavesTheRepairPending) {
  auto opened = open_bytes({});
  ASSERT_TRUE(opened.pm->start_writing());
  auto again = open_bytes(opened.file->snapshot());
  auto& pm = *again.pm;
  ASSERT_TRUE(pm.needs_recovery());
  ASSERT_TRUE(pm.reset_allocators());
  // Nothing was committed, so there is no page to claim and the producer ends at once.
  ASSERT_TRUE(pm.claim_pages([]() -> Result<std::optional<PageId>> { return std::optional<PageId>(); }, PageManager::ClaimMode::Unique));
  // The repair has to become durable before it counts. With its sync failing, start_writing must
  // go on refusing.
  again.file->fail_nth(StoreOp::SyncData, 1);
  EXPECT_FALSE(pm.finish_repair());
  EXPECT_TRUE(pm.needs_recovery());
  EXPECT_FALSE(pm.start_writing());
}

TEST(PageManagerRecovery, LengthMismatchesAreRecovered) {
  auto opened = open_bytes({});
  opened.pm.reset();
  Bytes clean = opened.file->snapshot();
  // The deltas are signed because the last one shortens the file. In a new file the last page is
  // the free index, so that case also removes the index page itself.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"a partial page more", 100},
      {"a page more", static_cast<std::int64_t>(kPage)},
      {"a page less", -static_cast<std::int64_t>(kPage)},
  };
  for (const auto& [what, delta] : cases) {
    Bytes bytes = clean;
    bytes.resize(static_cast<std::size_t>(static_cast<std::int64_t>(bytes.size()) + delta), 0);
    auto again = open_bytes(bytes);
    ASSERT_TRUE(again.pm) << what;
    EXPECT_TRUE(again.pm->needs_recovery()) << what;
    // Layout and length agree after the open.
    auto header = FileHeader::decode(again.file->snapshot())->header;
    // Checked before the repair runs: the open has already brought header and file length into
    // line, yet leaves the recovery flag set.
    EXPECT_EQ(header.layout().len(), again.file->snapshot().size()) << what;
    EXPECT_TRUE(header.recovery_required) << what;
    repair(*again.pm);
  }
}

TEST(PageManagerRecovery, DamagedPrimarySlotOfACleanFile) {
  auto opened = open_bytes({});
  {
    auto& pm = *opened.pm;
    ASSERT_TRUE(pm.start_writing());
    TreeRoot a = write_tree(pm, 1);
    ASSERT_TRUE(pm.commit(a, std::nullopt, std::nullopt, TransactionId{1}, false, false));
    // The second commit puts id 2 in slot 0 and leaves id 1 in slot 1, so there is an intact older
    // commit to fall back on.
    ASSERT_TRUE(pm.commit(a, a, std::nullopt, TransactionId{2}, false, false));
  }
  opened.pm.reset();
  Bytes bytes = opened.file->snapshot();
  auto header = FileHeader::decode(bytes)->header;
  // The slots start at byte 64 and are 128 bytes long. With slot 0 as the primary this flips one
  // bit at 64 + 50 = 114.
  bytes[64 + 128 * header.primary + 50] ^= 1;
  auto again = open_bytes(bytes);
  ASSERT_TRUE(again.pm->needs_recovery());
  EXPECT_EQ(again.pm->last_committed_id(), TransactionId{1});
  // The open has already changed over to the intact slot, and the flags describe the roles after
  // that change: the damaged slot is now the secondary one.
  EXPECT_FALSE(again.pm->repair_info().primary_damaged);
  EXPECT_TRUE(again.pm->repair_info().secondary_damaged);
  repair(*again.pm);
}

TEST(PageManagerRecovery, FlippedPrimaryBitOfACleanFile) {
  // The primary bit is not checksummed. Flipped on a clean file, it names the older slot;
  // the newer, intact slot sends the file to recovery instead of serving the old commit
  // beside the newer commit's allocator state.
  auto opened = open_bytes(committed_base());
  ASSERT_TRUE(opened.pm->start_writing());
  TreeRoot b = write_tree(*opened.pm, 2);
  ASSERT_TRUE(opened.pm->commit(b, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  opened.pm.reset();
  Bytes bytes = opened.file->snapshot();
  // Confirms the starting point: slot 0, with id 2, is primary and no recovery is required.
  // Setting byte 9 to 1 then names slot 1, with id 1, and still claims that the file was closed in
  // order.
  ASSERT_EQ(bytes[9], 0x00);
  bytes[9] = 0x01;
  auto again = open_bytes(bytes);
  ASSERT_TRUE(again.pm->needs_recovery());
  EXPECT_EQ(again.pm->last_committed_id(), TransactionId{2});
  repair(*again.pm);
  // The repair commit keeps the roots it found, so the tree is still that of id 2 although the
  // commit id has moved on.
  EXPECT_EQ(again.pm->tables_root()->root, b.root);
  // The first tree's page was freed by nothing, so the repair finds it free again.
  EXPECT_TRUE(tree_intact(*again.pm, again.pm->tables_root()));
}

TEST(PageManagerRecovery, AnyHeaderByteFlippedIsHandled) {
  const PageManagerOptions options = small_regions();
  auto opened = open_bytes({}, options);
  {
    auto& pm = *opened.pm;
    ASSERT_TRUE(pm.start_writing());
    TreeRoot a = write_tree(pm, 1);
    ASSERT_TRUE(pm.commit(a, std::nullopt, std::nullopt, TransactionId{1}, false, false));
    TreeRoot b = write_tree(pm, 2);
    ASSERT_TRUE(pm.commit(b, std::nullopt, std::nullopt, TransactionId{2}, false, false));
  }
  opened.pm.reset();
  const Bytes clean = opened.file->snapshot();
  for (std::size_t i = 0; i < kFileHeaderLen; ++i) {
    // Lowest bit, highest bit and all bits, for each of the 320 header bytes: 960 opens, which is
    // why small regions are used.
    for (std::uint8_t mask : {0x01, 0x80, 0xFF}) {
      Bytes bytes = clean;
      bytes[i] ^= mask;
      auto [store, file] = MemoryStore::create(bytes);
      auto pm = PageManager::open_or_create(std::move(store), options);
      if (!pm) {
        // Refusing to open is an accepted outcome, but only with one of these two kinds of error.
        EXPECT_TRUE(pm.error().is<DatabaseOpenError::Storage>() ||
                    pm.error().is<DatabaseOpenError::UpgradeRequired>())
            << i << " " << pm.error().debug();
        continue;
      }
      auto id = (*pm)->last_committed_id().value;
      // Whatever byte was changed, the id served must be one that was committed; a damaged slot
      // must not surface with an invented id.
      EXPECT_TRUE(id == 1 || id == 2) << "byte " << i << " mask " << int{mask};
      if ((*pm)->needs_recovery()) {
        auto roots = (*pm)->committed_roots();
        // With two commits in the file a broken tree in the chosen slot must leave an intact one
        // in the other. The allocators are not rebuilt here, since only the choice of commit is
        // tested.
        if (!tree_intact(**pm, roots.tables_root)) {
          (*pm)->use_secondary_slot();
          EXPECT_TRUE(tree_intact(**pm, (*pm)->tables_root())) << i;
        }
      } else {
        // Without recovery nobody checks the tree any more, so a file opened this way has to be
        // right at once.
        EXPECT_TRUE(tree_intact(**pm, (*pm)->tables_root())) << i;
      }
    }
  }
}

// Runs `scenario` on a copy of `base` whose power fails after each number of storage
// calls in turn, and checks every file the disk might hold afterwards: it opens, its
// chosen commit is the old or the new one (the new one when the scenario's commit
// reported success), and that commit's pages are intact.
void power_loss_at_every_point(const Bytes& base, const std::function<bool(PageManager&)>& scenario,
                               std::uint64_t old_id, std::uint64_t new_id, const PageManagerOptions& options = {}) {
  std::mt19937_64 rng(42);
  // There is no upper bound because the number of storage calls is not known beforehand. The loop
  // ends after the first run that finishes without a crash.
  for (std::int64_t crash_after = 0;; ++crash_after) {
    auto [store, file] = PowerLossStore::create(base);
    // Set before the open, so the calls made while opening count too. The manager goes out of
    // scope inside the block below, which puts the close under test as well.
    file->crash_after = crash_after;
    bool committed = false;
    {
      auto pm = PageManager::open_or_create(std::move(store), options);
      if (pm) committed = scenario(**pm);
    }
    bool completed = !file->crashed;
    // The two extremes, every unsynced change on disk and none of them, are checked at each crash
    // point. The random images add three mixtures between them.
    std::vector<Bytes> images = {file->image_with_all_pending(), file->image_with_none_pending()};
    for (int i = 0; i < 3; ++i) images.push_back(file->image_after_crash(rng));
    for (const Bytes& image : images) {
      auto [s, f] = MemoryStore::create(image);
      auto opened = PageManager::open_or_create(std::move(s), options);
      ASSERT_TRUE(opened) << "crash after " << crash_after << ": " << opened.error().debug();
      PageManager& pm = **opened;
      if (pm.needs_recovery()) repair(pm);
      // A failed ASSERT inside repair returns from repair alone. Without this check the loop would
      // go on with a half-repaired manager and bury the first failure under others.
      if (::testing::Test::HasFatalFailure()) {
        ADD_FAILURE() << "crash after " << crash_after;
        return;
      }
      auto id = pm.last_committed_id().value;
      // The repair commit adds one to the id it finds; the scenarios commit id 3, so that
      // a repaired old commit (2) is never taken for the new one.
      EXPECT_TRUE(id == new_id || id == new_id + 1 || (!committed && (id == old_id || id == old_id + 1)))
          << "crash after " << crash_after << ": id " << id << (committed ? " after a durable commit" : "");
      EXPECT_TRUE(tree_intact(pm, pm.tables_root())) << "crash after " << crash_after;
      EXPECT_TRUE(tree_intact(pm, pm.system_tables_root())) << "crash after " << crash_after;
    }
    if (completed) break;
  }
}

TEST(PageManagerPowerLoss, DuringACommit) {
  const PageManagerOptions options = small_regions();
  Bytes base = committed_base(options);
  for (bool two_phase : {false, true}) {
    power_loss_at_every_point(
        base,
        [&](PageManager& pm) {
          // The power may already fail here. The scenario then reports no commit instead of a test
          // failure, since an interrupted run is expected.
          if (!pm.start_writing()) return false;
          auto old_root = pm.tables_root();
          TreeRoot b = write_tree(pm, 2);
          TreeRoot c = write_tree(pm, 3);
          // The old root is freed after both new pages were allocated, so neither can land on it
          // within this commit. Until the new header is durable the old commit may still be the
          // one that is recovered, and its page must be intact then.
          if (old_root) (void)pm.free(old_root->root);
          return pm.commit(b, c, std::nullopt, TransactionId{3}, two_phase, true).has_value();
        },
        1, 3, options);
  }
}

TEST(PageManagerPowerLoss, DuringAShrinkingCommit) {
  // A file grown to 514 pages of which only the committed tree's page is in use: the next
  // commit gives half of the free tail back and truncates the file after its header.
  const PageManagerOptions options = small_regions();
  auto opened = open_bytes({}, options);
  {
    auto& pm = *opened.pm;
    ASSERT_TRUE(pm.start_writing());
    TreeRoot a = write_tree(pm, 1);
    std::vector<PageId> pages;
    // The tree and the index leave 255 free pages, so 257 more force the growth to 514. Freeing
    // them again leaves the tail from page 257 on unused.
    for (int i = 0; i < 257; ++i) pages.push_back(pm.allocate(kPage, PagePriority::Low)->id);
    for (PageId p : pages) ASSERT_TRUE(pm.free(p));
    // Committed without shrinking, so the base file keeps its free tail for the scenario.
    ASSERT_TRUE(pm.commit(a, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  }
  opened.pm.reset();
  const Bytes base = opened.file->snapshot();
  const std::uint64_t header_pages = region_header_pages(kPage, 1024);
  ASSERT_EQ(base.size(), kPage * (1 + header_pages + 514));
  {
    // A trial run without power loss proves that a commit on this base really truncates: 257 free
    // tail pages, half of them gone, 514 - 128 = 386. Otherwise the test below could pass without
    // reaching a truncation.
    auto shrunk = open_bytes(base, options);
    ASSERT_TRUE(shrunk.pm->start_writing());
    ASSERT_TRUE(shrunk.pm->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{2}, false, true));
    ASSERT_EQ(shrunk.file->snapshot().size(), kPage * (1 + header_pages + 386));
  }
  power_loss_at_every_point(
      base,
      [&](PageManager& pm) {
        if (!pm.start_writing()) return false;
        auto old_root = pm.tables_root();
        TreeRoot b = write_tree(pm, 2);
        if (old_root) (void)pm.free(old_root->root);
        return pm.commit(b, std::nullopt, std::nullopt, TransactionId{3}, false, true).has_value();
      },
      1, 3, options);
}

TEST(PageManagerPowerLoss, DuringAGrowth) {
  // The new tree's page lies in the area the growth adds, so a file whose extension did
  // not survive loses it.
  const PageManagerOptions options = small_regions(300);
  Bytes base = committed_base(options);
  power_loss_at_every_point(
      base,
      [&](PageManager& pm) {
        if (!pm.start_writing()) return false;
        // No block of 256 pages is free in the 257-page region: the file grows into a
        // second region.
        TreeRoot b;
        {
          auto page = pm.allocate(256 * kPage, PagePriority::High);
          // write_tree is not used here: it expects the allocation to succeed, whereas this one
          // extends the file and may hit the power failure.
          if (!page) return false;
          EXPECT_EQ(page->id, (PageId{1, 0, 8}));
          // The checksum runs over all 256 pages, 1 MiB, so a page lost from the new region is
          // enough to make the repair fall back to the old commit.
          b = fill_tree(*page, 2);
        }
        return pm.commit(b, std::nullopt, std::nullopt, TransactionId{3}, false, false).has_value();
      },
      1, 3, options);
}

TEST(PageManagerPowerLoss, DuringCreation) {
  // Same scheme as power_loss_at_every_point, but with no commit to lose the one demand is that
  // each image can be opened, either as a finished file or by starting the creation again.
  for (std::int64_t crash_after = 0;; ++crash_after) {
    auto [store, file] = PowerLossStore::create();
    file->crash_after = crash_after;
    const PageManagerOptions options = small_regions();
    { auto pm = PageManager::open_or_create(std::move(store), options); }
    // Seeded with the crash point, so each step gets its own mixture and a failing one can be
    // repeated.
    std::mt19937_64 rng(crash_after);
    for (const Bytes& image : {file->image_with_all_pending(), file->image_with_none_pending(),
                               file->image_after_crash(rng)}) {
      auto [s, f] = MemoryStore::create(image);
      auto pm = PageManager::open_or_create(std::move(s), options);
      ASSERT_TRUE(pm) << "crash after " << crash_after << ": " << pm.error().debug();
    }
    if (!file->crashed) break;
  }
}

TEST(PageManagerThreaded, ReadersWhileOneThreadCommits) {
  // The writer also grows the file and lets commits shrink it again, so readers check
  // pages against region counts that change under them.
  auto opened = open_bytes({}, small_regions(256));
  auto& pm = *opened.pm;
  ASSERT_TRUE(pm.start_writing());
  TreeRoot root = write_tree(pm, 1);
  ASSERT_TRUE(pm.commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, false));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  // Readers may see any committed root, and its page must match its checksum. Nothing a
  // reader may still reach is freed, as the transaction layer keeps such pages.
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Roots and id come from one call. Fetched separately, they could belong to two different
        // commits while the writer is at work.
        auto r = pm.committed_roots();
        // Each tree is written with its commit id as fill, and the fill is also the root's length.
        // Length and id differing would show a root from one commit paired with the id of another.
        if (!r.tables_root || r.tables_root->length != r.transaction_id.value || !tree_intact(pm, r.tables_root)) {
          failures.fetch_add(1);
        }
      }
    });
  }
  std::vector<PageId> filler;
  // The ids stay below 60, so the cast to one byte loses nothing and the readers' comparison of
  // length and id holds.
  for (std::uint64_t id = 2; id < 60; ++id) {
    TreeRoot next = write_tree(pm, static_cast<std::uint8_t>(id));
    // At ids 8, 16 and so on, 300 pages are taken, more than one region of 256 can hold, so the
    // file has to grow. Four commits later, at 12, 20 and so on, they are freed and the commits
    // may shrink the file again.
    if (id % 8 == 0) {
      for (int i = 0; i < 300; ++i) filler.push_back(pm.allocate(kPage, PagePriority::Low)->id);
    } else if (id % 8 == 4) {
      // The exchange empties the list while it is walked, so no page is freed twice. At id 4 the
      // list is still empty and nothing happens.
      for (PageId p : std::exchange(filler, {})) ASSERT_TRUE(pm.free(p));
    }
    ASSERT_TRUE(pm.commit(next, std::nullopt, std::nullopt, TransactionId{id}, false, true));
  }
  // The readers run until this flag is set, so it must come before the joins.
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace nesk

namespace nesk {
namespace {

TEST(PageManagerOnDisk, CommitCloseReopenAndExclusiveLock) {
  // The process id in the name keeps test processes running at the same time apart; leftovers
  // under the same name are removed first.
  auto dir = std::filesystem::temp_directory_path() / ("nesk-pm-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "db").string();
  TreeRoot root;
  {
    auto backend = FileBackend::open(path);
    ASSERT_TRUE(backend);
    auto pm = PageManager::open_or_create(std::move(*backend), small_regions());
    ASSERT_TRUE(pm);
    ASSERT_TRUE((*pm)->start_writing());
    root = write_tree(**pm, 4);
    ASSERT_TRUE((*pm)->commit(root, std::nullopt, std::nullopt, TransactionId{1}, false, true));
    // The lock has to hold within one process too: this second open comes from the same process,
    // while the first manager is still using the file.
    auto second = FileBackend::open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().debug(), "DatabaseAlreadyOpen");
    EXPECT_TRUE(tree_intact(**pm, (*pm)->tables_root()));  // the first one keeps working
  }
  {
    // Opening succeeds here because the block above has ended, which closed the manager and gave
    // up the lock.
    auto backend = FileBackend::open(path);
    ASSERT_TRUE(backend);
    auto pm = PageManager::open_or_create(std::move(*backend), small_regions());
    ASSERT_TRUE(pm);
    // The whole cycle on a real file: the close saved the state, so the reopen needs no repair and
    // finds the same root and an intact page.
    EXPECT_FALSE((*pm)->needs_recovery());
    EXPECT_EQ((*pm)->tables_root(), root);
    EXPECT_TRUE(tree_intact(**pm, root));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nesk
