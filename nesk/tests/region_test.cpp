// The region free index and the set of region allocators: marks, growth, serialization byte
// for byte, and damaged or mismatched state refused.
#include "tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "test_storage.h"
#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/header.h"
#include "tree_store/page_store/layout.h"

namespace nesk {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPageSize = 4096;
// Pages in a full region unless a test asks for fewer: 2^20, so its largest block is order 20 and
// its orders run from 0 to 20. That is where the 21 order bitmaps in these tests come from.
constexpr uint32_t kFullRegion = 1u << 20;

// Builds a layout from page counts instead of a file length: `full_regions` regions of
// `max_pages`, then a shorter last one unless `trailing_pages` is 0. layout_of(2, 257) gives three
// regions, the last of 257 pages.
FileLayout layout_of(uint32_t full_regions, uint32_t trailing_pages, uint32_t max_pages = kFullRegion) {
  RegionLayout full{max_pages, region_header_pages(kPageSize, max_pages), kPageSize};
  std::optional<RegionLayout> trailing;
  // The trailing region gets a header as large as a full region's, so its pages keep their offsets
  // when it grows.
  if (trailing_pages != 0) trailing = RegionLayout{trailing_pages, full.header_pages, kPageSize};
  return FileLayout(full, full_regions, trailing);
}

// One region's bit at each order, in the sense the bitmaps store it: true means exhausted, so
// may_have is inverted.
std::vector<bool> bits_of(const RegionFreeIndex& index, uint32_t region) {
  std::vector<bool> bits;
  for (uint8_t k = 0; k < index.num_orders(); ++k) bits.push_back(!index.may_have(k, region));
  return bits;
}

TEST(RegionFreeIndexTest, NewIndexSerializesTo3284Bytes) {
  RegionFreeIndex index;
  EXPECT_EQ(index.capacity(), 1000u);
  EXPECT_EQ(index.num_orders(), 21u);
  for (uint8_t k = 0; k < 21; ++k) EXPECT_FALSE(index.find_region(k).value());
  Bytes bytes = index.serialize();
  // 8 bytes of counts, then 21 bitmaps of 156 bytes: 8 + 21 * 156 = 3284.
  ASSERT_EQ(bytes.size(), 3284u);
  EXPECT_EQ(index.serialized_len(), 3284u);
  EXPECT_EQ(region_free_index_serialized_len(1000, 21), 3284u);
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)), (Bytes{21, 0, 0, 0, 156, 0, 0, 0}));
  // Each order bitmap: two levels (16 and 1000 bits), every bit set.
  for (uint32_t k = 0; k < 21; ++k) {
    // An item holds its number of levels, the end offset of each level, then the levels
    // themselves, each a 4-byte bit count followed by 64-bit words. The top level fills bytes 12
    // to 24. The 1000 bits below it need 16 words, so the item ends at 24 + 4 + 128 = 156, and the
    // top level has one bit for each of those words.
    const uint8_t* item = bytes.data() + 8 + 156 * k;
    EXPECT_EQ(load_u32(item), 2u);
    EXPECT_EQ(load_u32(item + 4), 24u);
    EXPECT_EQ(load_u32(item + 8), 156u);
    EXPECT_EQ(load_u32(item + 12), 16u);
    // The whole word is set, including the 48 bits past the 16 in use.
    EXPECT_EQ(load_u64(item + 16), ~uint64_t{0});
    EXPECT_EQ(load_u32(item + 24), 1000u);
  }
  auto back = RegionFreeIndex::deserialize(bytes);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, index);
}

TEST(RegionFreeIndexTest, MarksReachOnlyTheirOrders) {
  RegionFreeIndex index;
  // A free block of order 3 can also be split for smaller requests, so this one mark clears orders
  // 0 to 3 and leaves 4 to 20 exhausted.
  ASSERT_TRUE(index.mark_available(3, 7));
  std::vector<bool> expected(21, true);
  for (int k = 0; k <= 3; ++k) expected[k] = false;
  EXPECT_EQ(bits_of(index, 7), expected);
  EXPECT_EQ(index.find_region(3).value(), 7u);
  // The call succeeds with an empty optional: order 4 is tracked, but no region can serve it.
  // `.value()` is what tells this apart from an error.
  EXPECT_FALSE(index.find_region(4).value());

  ASSERT_TRUE(index.mark_available(20, 7));
  // Having no block of order 3 rules out larger ones too, so orders 3 to 20 become exhausted again
  // while 0 to 2 stay available.
  ASSERT_TRUE(index.mark_exhausted(3, 7));
  expected.assign(21, true);
  for (int k = 0; k < 3; ++k) expected[k] = false;
  EXPECT_EQ(bits_of(index, 7), expected);

  ASSERT_TRUE(index.mark_available(0, 2));
  // The lowest region wins. Region 2 was marked at order 0 only, so order 1 still leads to region
  // 7.
  EXPECT_EQ(index.find_region(0).value(), 2u);
  EXPECT_EQ(index.find_region(1).value(), 7u);
  EXPECT_EQ(bits_of(index, 6), std::vector<bool>(21, true));
}

TEST(RegionFreeIndexTest, RefusesOrdersItDoesNotTrack) {
  RegionFreeIndex index;
  // Kept to show that a refused mark changes nothing, neither the bits nor the capacity.
  const RegionFreeIndex before = index;
  EXPECT_FALSE(index.find_region(21));
  EXPECT_FALSE(index.mark_available(21, 0));
  EXPECT_FALSE(index.mark_exhausted(21, 0));
  EXPECT_FALSE(index.mark_available(0, kMaxRegions));
  EXPECT_EQ(index, before);
  // may_have has no error to return, so an order that is not tracked simply reads as unavailable.
  EXPECT_FALSE(index.may_have(21, 0));
}

TEST(RegionFreeIndexTest, GrowsWhenARegionBeyondItsCapacityIsRecorded) {
  RegionFreeIndex index;
  ASSERT_TRUE(index.mark_available(5, 999));
  ASSERT_TRUE(index.mark_available(0, 10));
  ASSERT_TRUE(index.mark_exhausted(0, 1500));  // nothing to record: beyond it counts as exhausted
  EXPECT_EQ(index.capacity(), 1000u);
  // Region 1000 is the first one past a capacity of 1000. The bitmaps of all orders grow together,
  // because an index whose bitmaps differ in length is refused when it is read back.
  ASSERT_TRUE(index.mark_available(2, 1000));
  EXPECT_EQ(index.capacity(), 2048u);
  for (uint8_t k = 0; k < 21; ++k) EXPECT_EQ(index.order_tracker(k).len(), 2048u);
  // Earlier marks must survive the growth, and the regions gained must start out exhausted, or
  // searches would be sent to regions that do not exist.
  EXPECT_TRUE(index.may_have(5, 999));
  EXPECT_FALSE(index.may_have(6, 999));
  EXPECT_TRUE(index.may_have(0, 10));
  EXPECT_FALSE(index.may_have(1, 10));
  EXPECT_TRUE(index.may_have(2, 1000));
  EXPECT_FALSE(index.may_have(0, 1001));
  EXPECT_FALSE(index.may_have(0, 2047));
  // Region 999 is available up to order 5 and region 1000 only up to order 2. Order 3 therefore
  // has one candidate, while order 2 has both and takes the lower.
  EXPECT_EQ(index.find_region(3).value(), 999u);
  EXPECT_EQ(index.find_region(2).value(), 999u);
  EXPECT_EQ(index.find_region(0).value(), 10u);

  ASSERT_TRUE(index.mark_available(0, 5000));  // several doublings at once
  EXPECT_EQ(index.capacity(), 8192u);
  EXPECT_TRUE(index.may_have(0, 5000));
  EXPECT_TRUE(index.may_have(2, 1000));
}

TEST(RegionFreeIndexTest, DeserializeChecksCountsAndLengths) {
  RegionFreeIndex index;
  ASSERT_TRUE(index.mark_available(4, 3));
  Bytes bytes = index.serialize();
  Bytes page = bytes;
  page.resize(4096, 0xAB);  // the rest of the page is not part of the index
  auto back = RegionFreeIndex::deserialize(page);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, index);

  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  // Offsets are built from the 8 bytes of counts and the 156-byte items. 0xFF at byte 5 turns the
  // item length 0x009C into 0xFF9C, 65436, far more than the page holds. Byte 16 of item 3 lies in
  // its top level, which then disagrees with the bits below it. 0xE9 turns the 1000 (0x3E8) of
  // item 2 into 1001 while the other items keep 1000.
  const Case cases[] = {
      {"no order bitmaps", 0, 0},
      {"more order bitmaps than orders", 0, 22},
      {"items longer than the page", 5, 0xFF},
      {"items shorter than a bitmap", 4, 155},
      {"an order bitmap damaged", 8 + 156 * 3 + 16, 0},
      {"order bitmaps of different lengths", 8 + 156 * 2 + 24, 0xE9},  // 1001 regions
  };
  for (const Case& c : cases) {
    Bytes damaged = page;
    damaged[c.offset] = c.value;
    auto r = RegionFreeIndex::deserialize(damaged);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is<PageStoreError::Corrupted>()) << c.what;
  }
  // One byte short of the last bitmap, then too short even for the two counts.
  EXPECT_FALSE(RegionFreeIndex::deserialize(ByteView(bytes).first(bytes.size() - 1)));
  EXPECT_FALSE(RegionFreeIndex::deserialize(ByteView(bytes).first(7)));
}

TEST(AllocatorSetTest, NewSetHasEveryPageFree) {
  auto set = AllocatorSet::create(layout_of(2, 257));
  ASSERT_TRUE(set) << set.error().debug();
  ASSERT_EQ(set->num_regions(), 3u);
  EXPECT_EQ(set->region_allocator(0).len(), kFullRegion);
  EXPECT_EQ(set->region_allocator(2).len(), 257u);
  // The trailing region's allocator is sized for a full region from the start, which lets fit_to
  // lengthen it later.
  EXPECT_EQ(set->region_allocator(2).capacity(), kFullRegion);
  EXPECT_EQ(set->free_index().capacity(), 1000u);
  EXPECT_TRUE(set->free_index().may_have(20, 0));
  // A new set marks every region up to its allocator's largest order, which a trailing
  // region cannot serve yet; the first search at such an order marks it exhausted.
  EXPECT_TRUE(set->free_index().may_have(8, 2));
  EXPECT_TRUE(set->free_index().may_have(20, 2));
  EXPECT_FALSE(set->free_index().may_have(0, 3));

  // A layout of more regions than a fresh index holds gets an index that holds them.
  auto big = AllocatorSet::create(layout_of(1200, 0, 64));
  ASSERT_TRUE(big);
  // 1200 regions exceed the default 1000, so the capacity is 2048. Regions of 64 pages have order
  // 6 as their largest, and 1199 is the last region.
  EXPECT_EQ(big->free_index().capacity(), 2048u);
  EXPECT_TRUE(big->free_index().may_have(6, 1199));
}

TEST(AllocatorSetTest, AllocatesFromTheLowestRegionThatCanServe) {
  // 257 pages form one free block of order 8 at page 0 and a single page at 256.
  auto set = AllocatorSet::create(layout_of(0, 257));
  ASSERT_TRUE(set);
  auto first = set->allocate(0);
  ASSERT_TRUE(first);
  // The single page is used before the order 8 block is split, which is why the order 8 request
  // that follows still succeeds.
  EXPECT_EQ(*first, (PageId{0, 256, 0}));
  EXPECT_EQ(set->allocate(8).value(), (PageId{0, 0, 8}));
  // Nothing left: the search marks region 0 exhausted and finds none.
  EXPECT_FALSE(set->allocate(0).value());
  EXPECT_FALSE(set->free_index().may_have(0, 0));
  // Releasing has to mark the region available again; otherwise searches would keep skipping it
  // although it has a free page.
  ASSERT_TRUE(set->release(PageId{0, 256, 0}));
  EXPECT_TRUE(set->free_index().may_have(0, 0));
  EXPECT_EQ(set->allocate(0).value(), (PageId{0, 256, 0}));
  // Order 9 needs 512 pages, more than the region has, so the result is empty. Orders above 20 are
  // errors instead.
  EXPECT_FALSE(set->allocate(9).value());

  auto refused = set->allocate(21);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(set->allocate(31));
}

TEST(AllocatorSetTest, RefusesDoubleFreesAndForeignPages) {
  auto set = AllocatorSet::create(layout_of(0, 257));
  ASSERT_TRUE(set);
  PageId page = set->allocate(2).value().value();
  ASSERT_TRUE(set->release(page));
  // In turn: a page already released, a region that does not exist, an order above the largest,
  // and a page past the region's 257.
  for (PageId bad : {page, PageId{1, 0, 0}, PageId{0, 0, 25}, PageId{0, 300, 0}}) {
    auto r = set->release(bad);
    ASSERT_FALSE(r) << bad.to_string();
    EXPECT_TRUE(r.error().is<PageStoreError::Corrupted>());
  }
  ASSERT_TRUE(set->claim(PageId{0, 3, 0}));
  EXPECT_TRUE(set->is_claimed(PageId{0, 3, 0}));
  // The order is part of a page's identity: index 3 at order 1 means pages 6 and 7, not page 3. A
  // missing region reads as not claimed rather than as an error.
  EXPECT_FALSE(set->is_claimed(PageId{0, 3, 1}));
  EXPECT_FALSE(set->is_claimed(PageId{4, 3, 0}));
  EXPECT_FALSE(set->claim(PageId{0, 3, 0}));
  // Order 1, index 1 covers pages 2 and 3, and page 3 is already claimed.
  EXPECT_FALSE(set->claim(PageId{0, 1, 1}));
  EXPECT_FALSE(set->claim(PageId{1, 0, 0}));
}

TEST(AllocatorSetTest, FitsGrownAndShrunkLayouts) {
  auto set = AllocatorSet::create(layout_of(0, 257));
  ASSERT_TRUE(set);
  // Fill the region completely, so that any later allocation can only come from pages added by
  // growth.
  ASSERT_EQ(set->allocate(8).value(), (PageId{0, 0, 8}));
  ASSERT_EQ(set->allocate(0).value(), (PageId{0, 256, 0}));
  ASSERT_FALSE(set->allocate(0).value());

  // The trailing region grows: the new pages are free and the index says so.
  ASSERT_TRUE(set->fit_to(layout_of(0, 514)));
  EXPECT_EQ(set->region_allocator(0).len(), 514u);
  // Page 256 is taken, so 257 cannot merge with it and stays the only free block of order 0. The
  // mark left by the failed search must also have been cleared for this to succeed.
  EXPECT_EQ(set->allocate(0).value(), (PageId{0, 257, 0}));

  // Growing into more regions: the trailing one becomes full, a new one is added.
  ASSERT_TRUE(set->fit_to(layout_of(1, 10)));
  ASSERT_EQ(set->num_regions(), 2u);
  EXPECT_EQ(set->region_allocator(0).len(), kFullRegion);
  EXPECT_EQ(set->region_allocator(1).len(), 10u);
  EXPECT_TRUE(set->free_index().may_have(3, 1));
  // 10 pages split into blocks of 8 and 2, so the largest order is 3.
  EXPECT_FALSE(set->free_index().may_have(4, 1));  // a region added by growth: its largest free order
  // Pages 0 to 257 are in use, which rules out order 20, but the upper half of the region is still
  // one free block of order 19.
  EXPECT_TRUE(set->free_index().may_have(19, 0));

  // Nothing to do for the same layout.
  const std::vector<RegionAllocator> before = set->region_allocators();
  ASSERT_TRUE(set->fit_to(layout_of(1, 10)));
  EXPECT_EQ(set->region_allocators(), before);

  // Shrinking drops the last region and marks it exhausted at every order.
  ASSERT_TRUE(set->fit_to(layout_of(0, 600)));
  ASSERT_EQ(set->num_regions(), 1u);
  EXPECT_EQ(set->region_allocator(0).len(), 600u);
  for (uint8_t k = 0; k < 21; ++k) EXPECT_FALSE(set->free_index().may_have(k, 1));
  // Pages 0 to 257 are still allocated, so the 342 pages after them are free.
  EXPECT_EQ(set->region_allocator(0).free_pages_at_end(), 600u - 258u);

  // Shrinking within the last region.
  ASSERT_TRUE(set->fit_to(layout_of(0, 300)));
  EXPECT_EQ(set->region_allocator(0).len(), 300u);
  // A shrink that would drop allocated pages is refused.
  EXPECT_FALSE(set->fit_to(layout_of(0, 257)));
}

// What save_new_file wrote, with the in-memory set it came from, so that tests can compare the
// bytes or a reloaded set against it.
struct SavedFile {
  FileLayout layout;
  PageId index_page;
  AllocatorSet set;
  Bytes bytes;
};

CachedFile open_cached(Bytes bytes) {
  auto [store, file] = testing::MemoryStore::create(std::move(bytes));
  return CachedFile(std::move(store), kPageSize, 1u << 24, 1u << 24);
}

// A new file's allocators as the engine creates them: the region free index gets the
// lowest free page of region 0. The file's bytes start out as `fill`.
SavedFile save_new_file(const FileLayout& layout, uint8_t fill) {
  auto set = AllocatorSet::create(layout);
  EXPECT_TRUE(set);
  // The page is claimed before saving, so that the saved state of region 0 shows it as allocated;
  // load refuses an index page that is not.
  auto index = set->region_allocator(0).allocate_block(0);
  EXPECT_TRUE(index);
  PageId index_page{0, *index, 0};
  auto [store, memory] = testing::MemoryStore::create(Bytes(layout.len(), fill));
  CachedFile file(std::move(store), kPageSize, 1u << 24, 1u << 24);
  auto saved = set->save(index_page, layout, file);
  EXPECT_TRUE(saved) << saved.error().debug();
  // Flushed before the snapshot below, which reads the memory file and not the cache.
  EXPECT_TRUE(file.flush());
  return SavedFile{layout, index_page, std::move(set).value(), memory->snapshot()};
}

TEST(AllocatorSetTest, SavesANewFileByteForByte) {
  auto layout = FileLayout::for_usable_bytes(1052672, kFullRegion, kPageSize);
  ASSERT_TRUE(layout);
  // 1052672 bytes are 257 pages. With one page before the region and 130 for its header, that
  // makes 388 pages of 4096 bytes.
  ASSERT_EQ(layout->len(), 1589248u);
  SavedFile saved = save_new_file(*layout, 0);
  EXPECT_EQ(saved.index_page, (PageId{0, 256, 0}));

  // The region header starts after the file's first page: a version byte, three unused bytes, the
  // length of the state in little-endian (0x000813A0 is 529312), then the state itself.
  const uint8_t* region0 = saved.bytes.data() + kPageSize;
  EXPECT_EQ(Bytes(region0, region0 + 16),
            (Bytes{0x01, 0, 0, 0, 0xA0, 0x13, 0x08, 0x00, 0x14, 0, 0, 0, 0x01, 0x01, 0, 0}));
  std::vector<uint8_t> state = saved.set.region_allocator(0).serialize();
  EXPECT_EQ(Bytes(region0 + 8, region0 + 8 + state.size()), state);
  // The rest of the region header carries nothing.
  EXPECT_EQ(std::count(region0 + 8 + state.size(), region0 + 130 * kPageSize, 0), 130 * kPageSize - 8 - 529312);

  const uint64_t index_offset = kPageSize + 130 * kPageSize + 256 * kPageSize;
  const Bytes index = saved.set.free_index().serialize();
  ASSERT_EQ(index.size(), 3284u);
  EXPECT_EQ(Bytes(saved.bytes.begin() + index_offset, saved.bytes.begin() + index_offset + 3284), index);
  // The index sits in page 256, the last of the region, so it also ends the file.
  EXPECT_EQ(index_offset + kPageSize, saved.bytes.size());

  CachedFile file = open_cached(saved.bytes);
  auto loaded = AllocatorSet::load(*layout, saved.index_page, file);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->region_allocators(), saved.set.region_allocators());
  EXPECT_EQ(loaded->free_index(), saved.set.free_index());
  EXPECT_TRUE(loaded->is_claimed(PageId{0, 256, 0}));

  // This overload takes the layout and the index page from the file header and must load the same
  // state.
  auto through_header = AllocatorSet::load(FileHeader(*layout, TransactionId{0}, saved.index_page), file);
  ASSERT_TRUE(through_header) << through_header.error().debug();
  EXPECT_EQ(through_header->region_allocators(), saved.set.region_allocators());
}

TEST(AllocatorSetTest, SaveKeepsTheBytesAroundWhatItWrites) {
  const FileLayout layout = layout_of(1, 10, 64);
  SavedFile saved = save_new_file(layout, 0xAB);
  const uint64_t header_len = layout.region_header_bytes();
  for (uint32_t r = 0; r < 2; ++r) {
    const uint8_t* header = saved.bytes.data() + layout.region_offset(r);
    const size_t state_len = saved.set.region_allocator(r).serialized_len();
    EXPECT_EQ(header[0], 1);
    // The three bytes after the version are left as they were, so the fill shows through.
    EXPECT_EQ(Bytes(header + 1, header + 4), (Bytes{0xAB, 0xAB, 0xAB}));
    EXPECT_EQ(load_u32(header + 4), state_len);
    EXPECT_EQ(std::count(header + 8 + state_len, header + header_len, 0xAB),
              static_cast<std::ptrdiff_t>(header_len - 8 - state_len));
  }
  auto range = layout.page_range(saved.index_page);
  ASSERT_TRUE(range);
  const size_t index_len = saved.set.free_index().serialized_len();
  const uint8_t* page = saved.bytes.data() + range->offset;
  EXPECT_EQ(std::count(page + index_len, page + range->len, 0xAB), static_cast<std::ptrdiff_t>(range->len - index_len));

  CachedFile file = open_cached(saved.bytes);
  auto loaded = AllocatorSet::load(layout, saved.index_page, file);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->region_allocators(), saved.set.region_allocators());
}

TEST(AllocatorSetTest, SaveRefusesWhatDoesNotFit) {
  const FileLayout layout = layout_of(1, 10, 64);
  auto set = AllocatorSet::create(layout);
  ASSERT_TRUE(set);
  CachedFile file = open_cached(Bytes(layout.len(), 0));
  EXPECT_FALSE(set->save(PageId{0, 0, 0}, layout_of(0, 10, 64), file));  // region count differs
  EXPECT_FALSE(set->save(PageId{5, 0, 0}, layout, file));                // no such page
  // Growing to 2048 regions takes at least 256 bytes for each of 21 orders, 5376 in all, which no
  // longer fits a page of 4096.
  ASSERT_TRUE(set->free_index().mark_available(0, 1000));                // an index of 2048 regions
  ASSERT_GT(set->free_index().serialized_len(), kPageSize);
  EXPECT_FALSE(set->save(PageId{0, 0, 0}, layout, file));
}

TEST(AllocatorSetTest, LoadRefusesDamage) {
  const FileLayout layout = layout_of(1, 10, 64);
  SavedFile saved = save_new_file(layout, 0);
  const uint64_t region1 = layout.region_offset(1);
  const uint64_t index_at = layout.page_range(saved.index_page).value().offset;
  const uint32_t state_len = load_u32(saved.bytes.data() + region1 + 4);

  struct Case {
    const char* what;
    uint64_t offset;
    Bytes bytes;
  };
  auto le32 = [](uint32_t v) {
    Bytes b(4);
    store_u32(b.data(), v);
    return b;
  };
  // An index for a single region, valid by itself but too small for the two regions of this
  // layout.
  Bytes short_index = RegionFreeIndex(1).serialize();
  // A state length off by one in either direction is refused, so it must match exactly. In the
  // last case 0xFB has only bit 2 clear, which marks region 2 available although the file has
  // regions 0 and 1 only; the top level still agrees with that word, so only a check against the
  // number of regions can catch it.
  const Case cases[] = {
      {"region header version", region1, {2}},
      {"state shorter than 8 bytes", region1 + 4, {7, 0, 0, 0}},
      {"state longer than the header", region1 + 4, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"state length one short", region1 + 4, le32(state_len - 1)},
      {"state length one long", region1 + 4, le32(state_len + 1)},
      {"allocator state damaged", region1 + 8, {21}},
      {"index of fewer orders", index_at, {20}},
      {"index damaged", index_at + 8 + 4, {0xFF}},
      {"index smaller than the file", index_at, short_index},
      {"index naming a region beyond the file", index_at + 8 + 28, {0xFB}},  // order 0, region 2
  };
  for (const Case& c : cases) {
    Bytes damaged = saved.bytes;
    std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + static_cast<std::ptrdiff_t>(c.offset));
    // Guards the table itself: a case that wrote the bytes already there would test nothing.
    ASSERT_NE(damaged, saved.bytes) << c.what;
    CachedFile file = open_cached(damaged);
    auto loaded = AllocatorSet::load(layout, saved.index_page, file);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_TRUE(loaded.error().is<PageStoreError::Corrupted>()) << c.what << ": " << loaded.error().debug();
  }

  // A layout the states do not describe, or an index page that is not allocated.
  CachedFile file = open_cached(saved.bytes);
  // The saved state describes 10 trailing pages, not 11. Then come a page that exists but is free,
  // and a region that does not exist.
  EXPECT_FALSE(AllocatorSet::load(layout_of(1, 11, 64), saved.index_page, file));
  EXPECT_FALSE(AllocatorSet::load(layout, PageId{0, 1, 0}, file));
  EXPECT_FALSE(AllocatorSet::load(layout, PageId{2, 0, 0}, file));
  // The same file loads with the right arguments, so the refusals above came from the arguments
  // and not from the bytes.
  EXPECT_TRUE(AllocatorSet::load(layout, saved.index_page, file));
}

}  // namespace
}  // namespace nesk
