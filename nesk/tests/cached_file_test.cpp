// The cached file: budgets, shared read buffers, eviction by priority, pages moving into the
// write buffer, flushes and their failures.
#include "tree_store/page_store/cached_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "test_storage.h"

namespace nesk {
namespace {

using testing::MemoryFile;
using testing::MemoryStore;
using testing::StoreEvent;
using testing::StoreOp;

constexpr std::uint64_t kPage = 512;
// Far more than these small files hold, so nothing is evicted unless a test passes a tighter
// budget.
constexpr std::uint64_t kBig = 1u << 30;

// Byte 0 is set apart from the rest because it marks the kind of page, while the tests look for
// their data in byte 1. A length of 0 gives an empty vector.
std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t first, std::uint8_t fill) {
  std::vector<std::uint8_t> v(len, fill);
  if (len) v[0] = first;
  return v;
}

struct Fixture {
  // Shares the memory behind the store that the cache owns, so a test can change bytes, read the
  // log or plan a failure behind the cache's back.
  std::shared_ptr<MemoryFile> file;
  std::unique_ptr<CachedFile> cached;

  explicit Fixture(std::size_t pages, std::uint64_t max_read = kBig, std::uint64_t max_write = kBig) {
    auto [store, f] = MemoryStore::create(std::vector<std::uint8_t>(pages * kPage, 0));
    file = f;
    cached = std::make_unique<CachedFile>(std::move(store), kPage, max_read, max_write);
  }
  void put(std::uint64_t offset, std::uint8_t first, std::uint8_t fill) {
    // A first byte of 1 marks a leaf, so such a page is written with Low priority and any other
    // with High. The handle goes away when put returns, which checks the page back in.
    auto page = cached->write(offset, kPage, true, first == 1 ? PagePriority::Low : PagePriority::High);
    ASSERT_TRUE(page);
    auto bytes = pattern(kPage, first, fill);
    std::copy(bytes.begin(), bytes.end(), page->data());
  }
  std::uint8_t byte_at(std::uint64_t offset, ReadHint hint = ReadHint::None) {
    auto r = cached->read(offset, kPage, hint);
    EXPECT_TRUE(r);
    // A failed read is recorded as a test failure and then returns 0 instead of touching a missing
    // buffer.
    return r ? r->data()[1] : 0;
  }
  std::size_t count(StoreOp op) {
    std::size_t n = 0;
    // Taking the events empties the log, so a second count sees only what happened after the
    // first.
    for (const auto& e : file->take_events()) n += e.op == op;
    return n;
  }
};

TEST(CachedFileBudgets, DefaultSplitOfOneGibibyte) {
  // A tenth of 2^30 rounded down is 107374182, and nine times that is 966367638. The two budgets
  // together stay 4 bytes below one gibibyte.
  EXPECT_EQ(CachedFile::kDefaultReadCacheBytes, 966367638u);
  EXPECT_EQ(CachedFile::kDefaultWriteBufferBytes, 107374182u);
}

TEST(CachedFileReads, BufferedBytesUnlessClean) {
  Fixture f(4);
  f.put(kPage, 0, 7);
  EXPECT_EQ(f.byte_at(kPage), 7);
  // The Clean hint reads past the write buffer, so the pending 7 is not seen.
  EXPECT_EQ(f.byte_at(kPage, ReadHint::Clean), 0);  // the file's older bytes
  ASSERT_TRUE(f.cached->flush());
  EXPECT_EQ(f.file->snapshot()[kPage + 1], 7);
  f.file->take_events();
  // The Clean read above fetched the older bytes, so this also shows that they do not survive the
  // flush.
  EXPECT_EQ(f.byte_at(kPage), 7);
  EXPECT_EQ(f.count(StoreOp::Read), 0u);  // served from the read cache after the flush
}

TEST(CachedFileReads, ReadsShareOneBuffer) {
  Fixture f(2);
  auto a = f.cached->read(0, kPage, ReadHint::None);
  auto b = f.cached->read(0, kPage, ReadHint::None);
  ASSERT_TRUE(a && b);
  // Equal addresses show that the second reader got the same buffer and not a copy.
  EXPECT_EQ(a->data(), b->data());
  EXPECT_EQ(f.count(StoreOp::Read), 1u);
}

TEST(CachedFileReads, LeafPagesLeaveTheReadCacheFirst) {
  // Offsets 0, 131 and 262 pages share shard 0 (offset mod 131 with 512-byte pages).
  const std::uint64_t a = 0, b = 131 * kPage, c = 262 * kPage;
  auto [store, file] = MemoryStore::create(std::vector<std::uint8_t>(263 * kPage, 0));
  // Has to be set before page b is first read, because its priority in the read cache comes from
  // the bytes then loaded.
  file->bytes[b] = 1;  // a leaf page
  CachedFile cached(std::move(store), kPage, 2 * kPage, kBig);
  ASSERT_TRUE(cached.read(a, kPage, ReadHint::None));
  ASSERT_TRUE(cached.read(b, kPage, ReadHint::None));
  // The budget holds two pages, and the shared shard makes a and b the candidates. Page a was read
  // first, so evicting by age alone would have taken it.
  ASSERT_TRUE(cached.read(c, kPage, ReadHint::None));  // over budget: evicts one page
  EXPECT_EQ(cached.read_cache_bytes(), 2 * kPage);
  file->take_events();
  ASSERT_TRUE(cached.read(a, kPage, ReadHint::None));  // the High page stayed
  EXPECT_TRUE(file->take_events().empty());
  ASSERT_TRUE(cached.read(b, kPage, ReadHint::None));  // the leaf went
  EXPECT_EQ(file->take_events().size(), 1u);
}

TEST(CachedFileReads, ManyRangesOfOneShardAgainstAModel) {
  // 600 pages of shard 0, read, forgotten and evicted in a random order: every range the
  // model says is cached is served without a read, every other one is read again, and
  // the lowest offset of a priority always leaves first.
  constexpr std::uint64_t kPages = 600, kBudget = 200;
  const auto offset_of = [](std::uint64_t i) { return i * 131 * kPage; };
  auto [store, file] = MemoryStore::create(std::vector<std::uint8_t>(offset_of(kPages), 0));
  for (std::uint64_t i = 0; i < kPages; ++i) {
    file->bytes[offset_of(i)] = i % 3 == 0 ? 1 : 2;  // every third one a leaf
    file->bytes[offset_of(i) + 1] = static_cast<std::uint8_t>(i);
  }
  CachedFile cached(std::move(store), kPage, kBudget * kPage, kBig);
  std::set<std::uint64_t> high, low;  // the model: what is cached
  std::mt19937_64 rng(5);
  for (int step = 0; step < 20000; ++step) {
    const std::uint64_t i = rng() % kPages;
    const bool cached_now = high.count(i) || low.count(i);
    if (rng() % 4 == 0) {
      cached.forget(offset_of(i));
      high.erase(i);
      low.erase(i);
      continue;
    }
    file->take_events();
    auto r = cached.read(offset_of(i), kPage, ReadHint::None);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data()[1], static_cast<std::uint8_t>(i));
    ASSERT_EQ(file->take_events().size(), cached_now ? 0u : 1u) << "step " << step;
    if (cached_now) continue;
    (i % 3 == 0 ? low : high).insert(i);
    if (high.size() + low.size() > kBudget) {
      auto& victims = low.empty() ? high : low;
      victims.erase(victims.begin());
    }
    ASSERT_EQ(cached.read_cache_bytes(), (high.size() + low.size()) * kPage);
  }
}

TEST(CachedFileReads, PastEndOfFileFails) {
  Fixture f(1);
  // The file is one page long, so this range starts exactly at its end.
  auto r = f.cached->read(kPage, kPage, ReadHint::None);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().debug().find("UnexpectedEof"), std::string::npos);
}

TEST(CachedFileWrites, CachedPageMovesIntoTheWriteBuffer) {
  Fixture f(2);
  f.file->bytes[kPage + 1] = 9;
  ASSERT_TRUE(f.cached->read(kPage, kPage, ReadHint::None));
  EXPECT_EQ(f.cached->read_cache_bytes(), kPage);
  f.file->take_events();
  {
    // With overwrite false the caller needs the present bytes. They come from the read cache,
    // whose buffer moves over, so the page is counted in one budget at a time and the store is not
    // read.
    auto page = f.cached->write(kPage, kPage, false, PagePriority::High);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->data()[1], 9);
    page->data()[1] = 10;
  }
  EXPECT_EQ(f.cached->read_cache_bytes(), 0u);
  EXPECT_EQ(f.cached->write_buffer_bytes(), kPage);
  EXPECT_EQ(f.count(StoreOp::Read), 0u);
  EXPECT_EQ(f.byte_at(kPage), 10);
}

TEST(CachedFileWrites, OverwriteOfUncachedPageReadsNothing) {
  Fixture f(2);
  f.file->bytes[kPage + 3] = 5;
  auto page = f.cached->write(kPage, kPage, true, PagePriority::High);
  ASSERT_TRUE(page);
  // A page opened for overwriting starts as zeros, so the 5 in the file does not show through.
  EXPECT_EQ(std::count(page->data(), page->data() + kPage, 0), static_cast<long>(kPage));
  EXPECT_EQ(f.count(StoreOp::Read), 0u);
  // Without overwrite the old bytes have to be read first, and behind the end of the file there
  // are none.
  auto again = f.cached->write(2 * kPage, kPage, false, PagePriority::High);  // past the end
  EXPECT_FALSE(again);
}

TEST(CachedFileWrites, ReaderKeepsItsViewWhenThePageIsRewritten) {
  Fixture f(2);
  f.put(0, 0, 1);
  auto view = f.cached->read(0, kPage, ReadHint::None);
  ASSERT_TRUE(view);
  // The reader still holds the buffer, so this write has to go to another one.
  f.put(0, 0, 2);
  EXPECT_EQ(view->data()[1], 1);
  EXPECT_EQ(f.byte_at(0), 2);
  // The flush moves the page into the read cache, so the second half repeats the check for a
  // buffer taken from there.
  ASSERT_TRUE(f.cached->flush());
  auto cached_view = f.cached->read(0, kPage, ReadHint::None);
  ASSERT_TRUE(cached_view);
  f.put(0, 0, 3);
  EXPECT_EQ(cached_view->data()[1], 2);
  EXPECT_EQ(view->data()[1], 1);
}

TEST(CachedFileWrites, CheckedOutPagesAreInternalErrors) {
  Fixture f(2);
  // The handle stays alive to the end of the test, which is why each of the following calls on
  // page 0 is refused.
  auto page = f.cached->write(0, kPage, true, PagePriority::High);
  ASSERT_TRUE(page);
  EXPECT_FALSE(f.cached->write(0, kPage, true, PagePriority::High));
  EXPECT_FALSE(f.cached->read(0, kPage, ReadHint::None));
  EXPECT_FALSE(f.cached->drop_pending_write(0));
  // A flush cannot write a page whose bytes may still be changing, so it fails as a whole.
  auto flushed = f.cached->flush_buffer();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().debug().find("assertion failed"), std::string::npos);
  EXPECT_FALSE(f.cached->write(kPage / 2, kPage, true, PagePriority::High));  // unaligned
}

TEST(CachedFileReads, ARangeOfAnotherLengthIsAMiss) {
  // A damaged tree may name one offset at two orders. The other length's buffer is never
  // handed out for the range, and the range at its real length still works afterwards:
  // read, written, and (when buffered) still holding its pending bytes.
  for (bool buffered : {false, true}) {
    Fixture f(4);
    // This is the first byte of page 1. It lets the two-page read prove that its second half came
    // from the file.
    f.file->bytes[kPage] = 9;
    if (buffered) {
      f.put(0, 0, 1);
    } else {
      ASSERT_TRUE(f.cached->read(0, kPage, ReadHint::None));
    }
    auto wrong = f.cached->read(0, 2 * kPage, ReadHint::None);
    ASSERT_TRUE(wrong) << buffered;
    ASSERT_EQ(wrong->size(), 2 * kPage);
    EXPECT_EQ(wrong->data()[kPage], 9);  // from the file
    // The one-page read must still find its own bytes: the pending 1 when buffered, the file's 0
    // otherwise.
    EXPECT_EQ(f.byte_at(0), buffered ? 1 : 0) << buffered;
    // Asks for the longer range once more, so that the write below happens after the same offset
    // was used at both lengths.
    ASSERT_TRUE(f.cached->read(0, 2 * kPage, ReadHint::None));
    {
      // Without overwrite the page has to start from its newest one-page content, not from the
      // first half of the longer range.
      auto page = f.cached->write(0, kPage, false, PagePriority::High);
      ASSERT_TRUE(page) << buffered << " " << page.error().debug();
      EXPECT_EQ(page->data()[1], buffered ? 1 : 0);
      page->data()[1] = 7;
    }
    ASSERT_TRUE(f.cached->flush());
    EXPECT_EQ(f.byte_at(0), 7);
    EXPECT_EQ(f.file->snapshot()[1], 7);
    // Had the longer copy stayed, its first page would now be out of date and the count would be
    // higher than one page.
    EXPECT_EQ(f.cached->read_cache_bytes(), kPage);  // the longer copy is gone
  }
}

TEST(CachedFileWrites, PageCheckedOutAgainKeepsItsBuffer) {
  // Nobody else holds the buffer, so taking it out again copies nothing.
  Fixture f(2);
  const std::uint8_t* first = nullptr;
  {
    auto page = f.cached->write(0, kPage, true, PagePriority::High);
    ASSERT_TRUE(page);
    first = page->data();
  }
  auto again = f.cached->write(0, kPage, false, PagePriority::High);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), first);
}

TEST(CachedFileWrites, OverBudgetEvictsLowPagesBeforeHighPages) {
  // The write buffer holds three pages, so each put from the fourth on pushes out exactly one.
  Fixture f(8, kBig, 3 * kPage);
  f.put(3 * kPage, 0, 1);  // High
  f.put(2 * kPage, 1, 1);  // Low
  f.put(1 * kPage, 1, 1);  // Low
  f.file->take_events();
  f.put(4 * kPage, 0, 1);
  auto events = f.file->take_events();
  ASSERT_EQ(events.size(), 1u);
  // Page 3 was written first and page 1 last, but the choice goes by priority and then by lowest
  // offset, so page 1 leaves.
  EXPECT_EQ(events[0], (StoreEvent{StoreOp::Write, 1 * kPage, kPage}));
  f.put(5 * kPage, 0, 1);
  f.put(6 * kPage, 0, 1);
  events = f.file->take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].offset, 2 * kPage);  // the last Low page
  EXPECT_EQ(events[1].offset, 3 * kPage);  // then the lowest High page
  // Pages 4, 5 and 6 remain.
  EXPECT_EQ(f.cached->write_buffer_bytes(), 3 * kPage);
}

TEST(CachedFileWrites, FailedEvictionKeepsThePage) {
  Fixture f(4, kBig, kPage);
  f.put(0, 0, 4);
  f.file->fail_nth(StoreOp::Write, 1);
  // The second page needs room, so page 0 has to be written out first. That write fails, and the
  // new page is refused rather than page 0 being lost.
  EXPECT_FALSE(f.cached->write(kPage, kPage, true, PagePriority::High));
  EXPECT_EQ(f.byte_at(0), 4);  // still buffered
  EXPECT_EQ(f.cached->write_buffer_bytes(), kPage);
}

TEST(CachedFileWrites, EvictionDropsAStaleReadCacheCopy) {
  Fixture f(4, kBig, kPage);
  f.put(kPage, 0, 7);
  EXPECT_EQ(f.byte_at(kPage, ReadHint::Clean), 0);  // an older copy, read past the write buffer
  f.put(2 * kPage, 0, 8);                            // over budget: the first page is written out
  EXPECT_EQ(f.file->snapshot()[kPage + 1], 7);
  // The stale copy still held 0. Once the page has left the write buffer, nothing would hide that
  // copy from a plain read.
  EXPECT_EQ(f.byte_at(kPage), 7);
}

TEST(CachedFileWrites, AnEvictedPageIsReadFromTheReadCache) {
  Fixture f(4, kBig, kPage);
  f.put(kPage, 0, 7);
  f.put(2 * kPage, 0, 8);  // over budget: the first page is written out
  f.file->take_events();
  EXPECT_EQ(f.byte_at(kPage), 7);
  EXPECT_EQ(f.count(StoreOp::Read), 0u);
  auto again = f.cached->write(kPage, kPage, false, std::nullopt);  // changed once more
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data()[1], 7);
  EXPECT_EQ(f.count(StoreOp::Read), 0u);
}

// Counts the hashing a checked read does; accepts bytes whose second byte is `good`.
struct CountingCheck {
  std::uint8_t good = 0;
  int calls = 0;
  static Result<void> verify(const void* context, ByteView bytes) {
    auto* self = static_cast<CountingCheck*>(const_cast<void*>(context));
    ++self->calls;
    if (bytes[1] == self->good) return {};
    return corrupted("checksum does not match");
  }
};

TEST(CachedFileReads, ANotedChecksumSavesTheFirstCheckOnlyForItself) {
  for (bool evicted : {false, true}) {
    SCOPED_TRACE(evicted ? "written out early" : "flushed");
    Fixture f(4, kBig, evicted ? kPage : kBig);
    const std::uint8_t* data = nullptr;
    {
      auto page = f.cached->write(kPage, kPage, true, PagePriority::Low);
      ASSERT_TRUE(page);
      page->data()[1] = 7;
      data = page->data();
    }
    if (evicted) f.put(2 * kPage, 0, 8);
    const Checksum sum{11, 12}, other{11, 13};
    f.cached->note_checksum(kPage, data, sum);
    ASSERT_TRUE(f.cached->flush());
    CountingCheck counter{7};
    RangeCheck check{sum, &CountingCheck::verify, &counter};
    ASSERT_TRUE(f.cached->read(kPage, kPage, ReadHint::Clean, &check));
    EXPECT_EQ(counter.calls, 0);
    // A tree that names the page with another checksum still has its bytes checked.
    RangeCheck another{other, &CountingCheck::verify, &counter};
    ASSERT_TRUE(f.cached->read(kPage, kPage, ReadHint::Clean, &another));
    EXPECT_EQ(counter.calls, 1);
  }
  // Changed after the checksum was noted: the note no longer holds.
  Fixture f(4);
  const std::uint8_t* data = nullptr;
  {
    auto page = f.cached->write(kPage, kPage, true, PagePriority::Low);
    ASSERT_TRUE(page);
    data = page->data();
  }
  const Checksum sum{11, 12};
  f.cached->note_checksum(kPage, data, sum);
  f.put(kPage, 1, 9);
  ASSERT_TRUE(f.cached->flush());
  CountingCheck counter{9};
  RangeCheck check{sum, &CountingCheck::verify, &counter};
  ASSERT_TRUE(f.cached->read(kPage, kPage, ReadHint::Clean, &check));
  EXPECT_EQ(counter.calls, 1);
}

TEST(CachedFileWrites, DropPendingWriteForgetsThePage) {
  Fixture f(2);
  f.put(kPage, 0, 6);
  // Discards the bytes without writing them, so the flush has nothing to send and the next read
  // finds the file's zeros.
  ASSERT_TRUE(f.cached->drop_pending_write(kPage));
  EXPECT_EQ(f.cached->write_buffer_bytes(), 0u);
  ASSERT_TRUE(f.cached->flush());
  EXPECT_EQ(f.count(StoreOp::Write), 0u);
  EXPECT_EQ(f.byte_at(kPage), 0);
}

TEST(CachedFileFlush, WritesHighThenLowInOffsetOrder) {
  Fixture f(8);
  f.put(5 * kPage, 1, 1);
  f.put(3 * kPage, 0, 1);
  f.put(1 * kPage, 1, 1);
  f.put(0, 0, 1);
  f.file->take_events();
  ASSERT_TRUE(f.cached->flush());
  // Pages 0 and 3 are High and pages 1 and 5 are Low, so offsets rise within each group but not
  // across the two. The sync has to come last, after the data it covers.
  std::vector<StoreEvent> expected = {
      {StoreOp::Write, 0, kPage},         {StoreOp::Write, 3 * kPage, kPage},
      {StoreOp::Write, 1 * kPage, kPage}, {StoreOp::Write, 5 * kPage, kPage},
      {StoreOp::SyncData, 0, 0},
  };
  EXPECT_EQ(f.file->take_events(), expected);
  EXPECT_EQ(f.cached->write_buffer_bytes(), 0u);
  EXPECT_EQ(f.cached->read_cache_bytes(), 4 * kPage);
}

TEST(CachedFileFlush, ReadCacheBudgetStopsTheMove) {
  Fixture f(8, 2 * kPage);
  f.put(0, 0, 1);
  f.put(kPage, 0, 1);
  f.put(2 * kPage, 0, 1);
  f.put(3 * kPage, 1, 1);
  ASSERT_TRUE(f.cached->flush_buffer());
  // High pages move first and in offset order, so pages 0 and 1 fill the budget. Pages 2 and 3 are
  // written to the file but not kept in memory.
  EXPECT_EQ(f.cached->read_cache_bytes(), 2 * kPage);
  f.file->take_events();
  f.byte_at(0);
  f.byte_at(kPage);
  EXPECT_EQ(f.count(StoreOp::Read), 0u);
  f.byte_at(2 * kPage);
  EXPECT_EQ(f.count(StoreOp::Read), 1u);
}

TEST(CachedFileFlush, StaleCopyLeavesTheReadCacheWhenTheBudgetIsFull) {
  Fixture f(4, kPage);
  f.put(kPage, 0, 7);
  // This one old page fills the read cache completely. The flush must remove it whether or not
  // there is room for the new bytes, or the next read would return 0.
  EXPECT_EQ(f.byte_at(kPage, ReadHint::Clean), 0);  // an older copy, read past the write buffer
  ASSERT_TRUE(f.cached->flush_buffer());
  EXPECT_EQ(f.byte_at(kPage), 7);
}

TEST(CachedFileFlush, AdjacentRangesGoOutInOneWriteInTheSameOrder) {
  Fixture f(8);
  for (std::uint64_t page : {0, 1}) f.put(page * kPage, 0, 1);     // High
  for (std::uint64_t page : {2, 3, 5}) f.put(page * kPage, 1, 1);  // Low
  f.file->take_events();
  ASSERT_TRUE(f.cached->flush());
  // The High run and the Low run touch, but the High pages still go out first.
  std::vector<StoreEvent> expected = {
      {StoreOp::Write, 0, 2 * kPage},
      {StoreOp::Write, 2 * kPage, 2 * kPage},
      {StoreOp::Write, 5 * kPage, kPage},
      {StoreOp::SyncData, 0, 0},
  };
  EXPECT_EQ(f.file->take_events(), expected);
  for (std::uint64_t page : {0, 1, 2, 3, 5}) EXPECT_EQ(f.file->snapshot()[page * kPage + 1], 1) << page;
}

TEST(CachedFileFlush, FailureKeepsTheBufferAndLatches) {
  Fixture f(4);
  f.put(0, 0, 1);
  f.put(2 * kPage, 0, 2);
  f.file->fail_nth(StoreOp::Write, 2);
  auto r = f.cached->flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PageStoreError::Io>());
  EXPECT_EQ(f.cached->write_buffer_bytes(), 2 * kPage);
  EXPECT_EQ(f.byte_at(2 * kPage), 2);
  auto len = f.cached->raw_file_len();
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error().debug(), "PreviousIo");
  EXPECT_TRUE(f.cached->io_failed());
  EXPECT_FALSE(f.cached->flush());
}

// A long page that ends in zeros, written where the file grew or where zeros were written
// last, leaves its zeros out; anywhere else it is written whole. The file's bytes are the
// same either way.
TEST(CachedFileFlush, ZerosOnAGrownFileAreNotWrittenAgain) {
  constexpr std::uint64_t kLong = 8192 * kPage;  // 4 MiB
  auto [store, file] = MemoryStore::create(std::vector<std::uint8_t>(kPage, 0));
  CachedFile cached(std::move(store), kPage, kBig, kBig);
  auto put_long = [&](std::uint8_t fill) {
    auto page = cached.write(kPage, kLong, true, PagePriority::Low);
    ASSERT_TRUE(page);
    std::fill(page->data(), page->data() + 1000, fill);  // then zeros to the end
  };
  ASSERT_TRUE(cached.resize(kPage + kLong));
  put_long(7);
  file->take_events();
  ASSERT_TRUE(cached.flush_buffer());
  auto events = file->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (StoreEvent{StoreOp::Write, kPage, 1000}));
  // Past what the file held it leaves the zeros out again; what the file held is written
  // (the page starts as its cached copy: the 7s stay).
  {
    auto page = cached.write(kPage, kLong, true, PagePriority::Low);
    ASSERT_TRUE(page);
    std::fill(page->data() + 3000, page->data() + 5000, 3);
  }
  ASSERT_TRUE(cached.flush_buffer());
  events = file->take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (StoreEvent{StoreOp::Write, kPage, 5000}));
  std::vector<std::uint8_t> expected(kPage + kLong, 0);
  std::fill(expected.begin() + kPage, expected.begin() + kPage + 1000, 7);
  std::fill(expected.begin() + kPage + 3000, expected.begin() + kPage + 5000, 3);
  EXPECT_EQ(file->snapshot(), expected);
  // A file that shrank and grew back over the place reads zeros there again.
  ASSERT_TRUE(cached.resize(kPage));
  ASSERT_TRUE(cached.resize(kPage + kLong));
  put_long(9);
  file->take_events();
  ASSERT_TRUE(cached.flush_buffer());
  EXPECT_EQ(file->take_events(), (std::vector<StoreEvent>{{StoreOp::Write, kPage, 1000}}));
  std::fill(expected.begin() + kPage, expected.end(), 0);
  std::fill(expected.begin() + kPage, expected.begin() + kPage + 1000, 9);
  EXPECT_EQ(file->snapshot(), expected);
  // A small page written among the known zeros makes them unknown there.
  ASSERT_TRUE(cached.resize(kPage));
  ASSERT_TRUE(cached.resize(kPage + 2 * kLong));
  {
    auto small = cached.write(kPage + kLong + 100 * kPage, kPage, true, PagePriority::Low);
    ASSERT_TRUE(small);
    small->data()[0] = 4;
  }
  ASSERT_TRUE(cached.flush_buffer());
  cached.forget(kPage + kLong + 100 * kPage);
  {
    auto page = cached.write(kPage + kLong, kLong, true, PagePriority::Low);
    ASSERT_TRUE(page);
    page->data()[0] = 6;
  }
  file->take_events();
  ASSERT_TRUE(cached.flush_buffer());
  EXPECT_EQ(file->take_events(), (std::vector<StoreEvent>{{StoreOp::Write, kPage + kLong, kLong}}));
  EXPECT_EQ(file->snapshot()[kPage + kLong + 100 * kPage], 0);
  // A file of unknown contents is written whole.
  auto other = MemoryStore::create(std::vector<std::uint8_t>(kPage + kLong, 5));
  CachedFile unknown(std::move(other.first), kPage, kBig, kBig);
  {
    auto page = unknown.write(kPage, kLong, true, PagePriority::Low);
    ASSERT_TRUE(page);
    page->data()[0] = 1;
  }
  other.second->take_events();
  ASSERT_TRUE(unknown.flush_buffer());
  EXPECT_EQ(other.second->take_events(), (std::vector<StoreEvent>{{StoreOp::Write, kPage, kLong}}));
  // Once the zeros are written there, the next page in the same place leaves them out.
  {
    auto page = unknown.write(kPage, kLong, true, PagePriority::Low);
    ASSERT_TRUE(page);
    page->data()[0] = 2;
  }
  ASSERT_TRUE(unknown.flush_buffer());
  EXPECT_EQ(other.second->take_events(), (std::vector<StoreEvent>{{StoreOp::Write, kPage, 1}}));
  std::vector<std::uint8_t> rewritten(kPage + kLong, 5);
  std::fill(rewritten.begin() + kPage, rewritten.end(), 0);
  rewritten[kPage] = 2;
  EXPECT_EQ(other.second->snapshot(), rewritten);
}

TEST(CachedFileFlush, ForgetAndResize) {
  Fixture f(4);
  f.file->bytes[3 * kPage + 1] = 5;
  for (std::uint64_t p = 0; p < 4; ++p) ASSERT_TRUE(f.cached->read(p * kPage, kPage, ReadHint::None));
  f.cached->forget(0);
  f.cached->forget(kPage);
  EXPECT_EQ(f.cached->read_cache_bytes(), 2 * kPage);
  // Reads the two forgotten pages again, so that all four are cached before the size changes.
  for (std::uint64_t p = 0; p < 2; ++p) ASSERT_TRUE(f.cached->read(p * kPage, kPage, ReadHint::None));
  // Growing forgets nothing; shrinking forgets the ranges that reach past the new end.
  ASSERT_TRUE(f.cached->resize(10 * kPage));
  EXPECT_EQ(f.cached->read_cache_bytes(), 4 * kPage);
  EXPECT_EQ(*f.cached->raw_file_len(), 10 * kPage);
  // The new end lies in the middle of page 2, so pages 2 and 3 reach past it and are dropped,
  // while pages 0 and 1 stay.
  ASSERT_TRUE(f.cached->resize(2 * kPage + kPage / 2));
  EXPECT_EQ(f.cached->read_cache_bytes(), 2 * kPage);
  f.file->take_events();
  EXPECT_EQ(f.byte_at(kPage), 0);
  EXPECT_EQ(f.count(StoreOp::Read), 0u);  // still cached
  ASSERT_TRUE(f.cached->resize(10 * kPage));
  // Page 3 held a 5 before the file shrank. Neither the cache nor the file may bring it back when
  // the file grows again.
  EXPECT_EQ(f.byte_at(3 * kPage), 0);  // zeros, not the old bytes
}

TEST(CachedFileThreaded, ReadersWhileOneThreadWrites) {
  constexpr int kPages = 300;
  // Both budgets are far smaller than 300 pages, so reads and writes keep evicting while the
  // threads run.
  Fixture f(kPages, 64 * kPage, 16 * kPage);
  // Page p always holds p's number in byte 1 and a round number in byte 2..; readers check
  // that every page they see is internally consistent.
  for (int p = 0; p < kPages; ++p) {
    auto page = f.cached->write(p * kPage, kPage, true, p % 2 ? PagePriority::Low : PagePriority::High);
    ASSERT_TRUE(page);
    std::fill(page->data(), page->data() + kPage, static_cast<std::uint8_t>(p));
    // Byte 0 is set to match the priority: 1 for the odd, Low pages and 0 for the even, High ones.
    page->data()[0] = p % 2;
  }
  ASSERT_TRUE(f.cached->flush());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      // Each thread starts from its own value, so the readers go through the pages in different
      // orders. Unsigned arithmetic simply wraps.
      std::uint32_t x = 12345 + t;
      while (!stop.load()) {
        x = x * 1103515245 + 12345;
        // The remainder is 0..149, and doubling it gives the even pages 0..298.
        int p = static_cast<int>((x >> 8) % (kPages / 2)) * 2;  // only even pages: never rewritten
        auto r = f.cached->read(p * kPage, kPage, ReadHint::None);
        // Page numbers above 255 are compared modulo 256, as they were stored. The first and last
        // data bytes must match, so a mix of two pages would be noticed.
        if (!r || r->data()[1] != static_cast<std::uint8_t>(p) || r->data()[kPage - 1] != r->data()[1]) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < 30; ++round) {
    for (int p = 1; p < kPages; p += 2) {
      // Without overwrite the other bytes are kept. The handle ends with each turn of the loop, so
      // no page is checked out when the flush runs.
      auto page = f.cached->write(p * kPage, kPage, false, PagePriority::Low);
      ASSERT_TRUE(page);
      page->data()[2] = static_cast<std::uint8_t>(round);
    }
    ASSERT_TRUE(f.cached->flush());
    // Emptying the read cache in rounds 0, 10 and 20 sends the readers back to the store while the
    // writer goes on.
    if (round % 10 == 0) f.cached->forget_all();
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = f.cached->read(kPage, kPage, ReadHint::None);
  ASSERT_TRUE(last);
  // Rounds count from 0 to 29, so the last one leaves 29 in page 1.
  EXPECT_EQ(last->data()[2], 29);
}

// ---- FileBackend ----

class FileBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs apart. Removing the directory first
    // clears what an aborted run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("nesk-file-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path() const { return (dir_ / "db").string(); }
  std::filesystem::path dir_;
};

TEST_F(FileBackendTest, SecondOpenInTheSameProcessIsRefused) {
  auto first = FileBackend::open(path());
  ASSERT_TRUE(first);
  auto second = FileBackend::open(path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(), "DatabaseAlreadyOpen");
  // Destroying the backend releases the lock. Without this the open below would be refused like
  // the second one.
  first->reset();
  EXPECT_TRUE(FileBackend::open(path()));  // unlocked when dropped
}

TEST_F(FileBackendTest, GatheredWritesLandInOrder) {
  auto file = FileBackend::open(path());
  ASSERT_TRUE(file);
  auto& f = **file;
  // More parts than one call takes, of varied lengths, some empty.
  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<ByteView> views;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 2500; ++i) {
    parts.push_back(std::vector<std::uint8_t>(static_cast<std::size_t>(i % 7 == 0 ? 0 : 1 + i % 300),
                                              static_cast<std::uint8_t>(i)));
  }
  for (const auto& part : parts) {
    views.emplace_back(part.data(), part.size());
    expected.insert(expected.end(), part.begin(), part.end());
  }
  ASSERT_TRUE(f.write_gathered(100, views));
  EXPECT_EQ(*f.len(), 100 + expected.size());
  std::vector<std::uint8_t> back(expected.size());
  ASSERT_TRUE(f.read(100, back));
  EXPECT_EQ(back, expected);
}

TEST_F(FileBackendTest, ReadWriteLengthAndEndOfFile) {
  auto file = FileBackend::open(path());
  ASSERT_TRUE(file);
  auto& f = **file;
  EXPECT_EQ(*f.len(), 0u);
  std::vector<std::uint8_t> data = pattern(1000, 3, 4);
  ASSERT_TRUE(f.write(10, data));
  // Writing past the end of an empty file extends it: 10 + 1000 bytes, with a gap in front.
  EXPECT_EQ(*f.len(), 1010u);
  std::vector<std::uint8_t> back(1000);
  ASSERT_TRUE(f.read(10, back));
  EXPECT_EQ(back, data);
  // The range would end at 1500, but the file has only 1010 bytes. A partly available range is an
  // error and not a short read.
  auto past = f.read(500, back);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), IoErrorKind::UnexpectedEof);
  ASSERT_TRUE(f.set_len(4096));
  ASSERT_TRUE(f.read(3000, back));
  EXPECT_EQ(back, std::vector<std::uint8_t>(1000, 0));
  EXPECT_TRUE(f.sync_data());
  EXPECT_TRUE(f.sync_directory());
}

TEST_F(FileBackendTest, CreatedWithUmaskedModeAndNeverTruncated) {
  // Fixes the mask so that the result does not depend on the environment, and puts the old one
  // back right after the open. 0666 without the bits of 022 gives 0644.
  mode_t old = ::umask(022);
  auto file = FileBackend::open(path());
  ::umask(old);
  ASSERT_TRUE(file);
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_TRUE((*file)->write(0, pattern(100, 1, 1)));
  // The lock has to be released before the file can be opened again.
  file->reset();
  auto again = FileBackend::open(path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->len(), 100u);
}

TEST_F(FileBackendTest, OpenFailureIsAnIoError) {
  auto r = FileBackend::open((dir_ / "missing" / "db").string());
  ASSERT_FALSE(r);
  // The directory does not exist, which is error 2 (ENOENT) on Linux. Only the start of the text
  // is compared, because the message after it may vary.
  EXPECT_EQ(r.error().debug().rfind("Storage(Io(Os { code: 2, kind: NotFound", 0), 0u) << r.error().debug();
}

TEST_F(FileBackendTest, DescriptorIsClosedOnExec) {
  auto file = FileBackend::open(path());
  ASSERT_TRUE(file);
  // Find our descriptor through /proc and check its close-on-exec flag.
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    // The listing also holds descriptors of other files, and one may be gone before its link is
    // read. Both kinds are skipped.
    if (ec || target != std::filesystem::path(path())) continue;
    int fd = std::atoi(entry.path().filename().c_str());
    int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    found = true;
  }
  // Without this check the test would also pass if no descriptor had matched.
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nesk
