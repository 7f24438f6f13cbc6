#include "tree_store/page_store/region.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tree_store/page_store/layout.h"

namespace nesk {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kFullRegion = 1u << 20;

FileLayout layout_of(uint32_t full_regions, uint32_t trailing_pages, uint32_t max_pages = kFullRegion) {
  RegionLayout full{max_pages, region_header_pages(kPageSize, max_pages), kPageSize};
  std::optional<RegionLayout> trailing;
  if (trailing_pages != 0) trailing = RegionLayout{trailing_pages, full.header_pages, kPageSize};
  return FileLayout(full, full_regions, trailing);
}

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
  ASSERT_EQ(bytes.size(), 3284u);
  EXPECT_EQ(index.serialized_len(), 3284u);
  EXPECT_EQ(region_free_index_serialized_len(1000, 21), 3284u);
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)), (Bytes{21, 0, 0, 0, 156, 0, 0, 0}));
  // Each order bitmap: two levels (16 and 1000 bits), every bit set.
  for (uint32_t k = 0; k < 21; ++k) {
    const uint8_t* item = bytes.data() + 8 + 156 * k;
    EXPECT_EQ(load_u32(item), 2u);
    EXPECT_EQ(load_u32(item + 4), 24u);
    EXPECT_EQ(load_u32(item + 8), 156u);
    EXPECT_EQ(load_u32(item + 12), 16u);
    EXPECT_EQ(load_u64(item + 16), ~uint64_t{0});
    EXPECT_EQ(load_u32(item + 24), 1000u);
  }
  auto back = RegionFreeIndex::deserialize(bytes);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, index);
}

TEST(RegionFreeIndexTest, MarksReachOnlyTheirOrders) {
  RegionFreeIndex index;
  ASSERT_TRUE(index.mark_available(3, 7));
  std::vector<bool> expected(21, true);
  for (int k = 0; k <= 3; ++k) expected[k] = false;
  EXPECT_EQ(bits_of(index, 7), expected);
  EXPECT_EQ(index.find_region(3).value(), 7u);
  EXPECT_FALSE(index.find_region(4).value());

  ASSERT_TRUE(index.mark_available(20, 7));
  ASSERT_TRUE(index.mark_exhausted(3, 7));
  expected.assign(21, true);
  for (int k = 0; k < 3; ++k) expected[k] = false;
  EXPECT_EQ(bits_of(index, 7), expected);

  ASSERT_TRUE(index.mark_available(0, 2));
  EXPECT_EQ(index.find_region(0).value(), 2u);
  EXPECT_EQ(index.find_region(1).value(), 7u);
  EXPECT_EQ(bits_of(index, 6), std::vector<bool>(21, true));
}

TEST(RegionFreeIndexTest, RefusesOrdersItDoesNotTrack) {
  RegionFreeIndex index;
  const RegionFreeIndex before = index;
  EXPECT_FALSE(index.find_region(21));
  EXPECT_FALSE(index.mark_available(21, 0));
  EXPECT_FALSE(index.mark_exhausted(21, 0));
  EXPECT_FALSE(index.mark_available(0, kMaxRegions));
  EXPECT_EQ(index, before);
  EXPECT_FALSE(index.may_have(21, 0));
}

TEST(RegionFreeIndexTest, GrowsWhenARegionBeyondItsCapacityIsRecorded) {
  RegionFreeIndex index;
  ASSERT_TRUE(index.mark_available(5, 999));
  ASSERT_TRUE(index.mark_available(0, 10));
  ASSERT_TRUE(index.mark_exhausted(0, 1500));  // nothing to record: beyond it counts as exhausted
  EXPECT_EQ(index.capacity(), 1000u);
  ASSERT_TRUE(index.mark_available(2, 1000));
  EXPECT_EQ(index.capacity(), 2048u);
  for (uint8_t k = 0; k < 21; ++k) EXPECT_EQ(index.order_tracker(k).len(), 2048u);
  EXPECT_TRUE(index.may_have(5, 999));
  EXPECT_FALSE(index.may_have(6, 999));
  EXPECT_TRUE(index.may_have(0, 10));
  EXPECT_FALSE(index.may_have(1, 10));
  EXPECT_TRUE(index.may_have(2, 1000));
  EXPECT_FALSE(index.may_have(0, 1001));
  EXPECT_FALSE(index.may_have(0, 2047));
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
  EXPECT_FALSE(RegionFreeIndex::deserialize(ByteView(bytes).first(bytes.size() - 1)));
  EXPECT_FALSE(RegionFreeIndex::deserialize(ByteView(bytes).first(7)));
}

TEST(AllocatorSetTest, NewSetHasEveryPageFree) {
  auto set = AllocatorSet::create(layout_of(2, 257));
  ASSERT_TRUE(set) << set.error().debug();
  ASSERT_EQ(set->num_regions(), 3u);
  EXPECT_EQ(set->region_allocator(0).len(), kFullRegion);
  EXPECT_EQ(set->region_allocator(2).len(), 257u);
  EXPECT_EQ(set->region_allocator(2).capacity(), kFullRegion);
  EXPECT_EQ(set->free_index().capacity(), 1000u);
  EXPECT_TRUE(set->free_index().may_have(20, 0));
  EXPECT_TRUE(set->free_index().may_have(8, 2));
  EXPECT_FALSE(set->free_index().may_have(9, 2));
  EXPECT_FALSE(set->free_index().may_have(0, 3));

  // A layout of more regions than a fresh index holds gets an index that holds them.
  auto big = AllocatorSet::create(layout_of(1200, 0, 64));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->free_index().capacity(), 2048u);
  EXPECT_TRUE(big->free_index().may_have(6, 1199));
}

TEST(AllocatorSetTest, AllocatesFromTheLowestRegionThatCanServe) {
  auto set = AllocatorSet::create(layout_of(0, 257));
  ASSERT_TRUE(set);
  auto first = set->allocate(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (PageId{0, 256, 0}));
  EXPECT_EQ(set->allocate(8).value(), (PageId{0, 0, 8}));
  // Nothing left: the search marks region 0 exhausted and finds none.
  EXPECT_FALSE(set->allocate(0).value());
  EXPECT_FALSE(set->free_index().may_have(0, 0));
  ASSERT_TRUE(set->release(PageId{0, 256, 0}));
  EXPECT_TRUE(set->free_index().may_have(0, 0));
  EXPECT_EQ(set->allocate(0).value(), (PageId{0, 256, 0}));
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
  for (PageId bad : {page, PageId{1, 0, 0}, PageId{0, 0, 25}, PageId{0, 300, 0}}) {
    auto r = set->release(bad);
    ASSERT_FALSE(r) << bad.to_string();
    EXPECT_TRUE(r.error().is<PageStoreError::Corrupted>());
  }
  ASSERT_TRUE(set->claim(PageId{0, 3, 0}));
  EXPECT_TRUE(set->is_claimed(PageId{0, 3, 0}));
  EXPECT_FALSE(set->is_claimed(PageId{0, 3, 1}));
  EXPECT_FALSE(set->is_claimed(PageId{4, 3, 0}));
  EXPECT_FALSE(set->claim(PageId{0, 3, 0}));
  EXPECT_FALSE(set->claim(PageId{0, 1, 1}));
  EXPECT_FALSE(set->claim(PageId{1, 0, 0}));
}

TEST(AllocatorSetTest, FitsGrownAndShrunkLayouts) {
  auto set = AllocatorSet::create(layout_of(0, 257));
  ASSERT_TRUE(set);
  ASSERT_EQ(set->allocate(8).value(), (PageId{0, 0, 8}));
  ASSERT_EQ(set->allocate(0).value(), (PageId{0, 256, 0}));
  ASSERT_FALSE(set->allocate(0).value());

  // The trailing region grows: the new pages are free and the index says so.
  ASSERT_TRUE(set->fit_to(layout_of(0, 514)));
  EXPECT_EQ(set->region_allocator(0).len(), 514u);
  EXPECT_EQ(set->allocate(0).value(), (PageId{0, 257, 0}));

  // Growing into more regions: the trailing one becomes full, a new one is added.
  ASSERT_TRUE(set->fit_to(layout_of(1, 10)));
  ASSERT_EQ(set->num_regions(), 2u);
  EXPECT_EQ(set->region_allocator(0).len(), kFullRegion);
  EXPECT_EQ(set->region_allocator(1).len(), 10u);
  EXPECT_TRUE(set->free_index().may_have(3, 1));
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
  EXPECT_EQ(set->region_allocator(0).free_pages_at_end(), 600u - 258u);

  // Shrinking within the last region.
  ASSERT_TRUE(set->fit_to(layout_of(0, 300)));
  EXPECT_EQ(set->region_allocator(0).len(), 300u);
  // A shrink that would drop allocated pages is refused.
  EXPECT_FALSE(set->fit_to(layout_of(0, 257)));
}

}  // namespace
}  // namespace nesk
