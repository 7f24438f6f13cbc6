// The buddy allocator of one region: carving, lowest-first allocation, splits and merges,
// claims, resizing, double frees and foreign blocks, and its serialized state.
#include "tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "tree_store/page_store/layout.h"

namespace nesk {
namespace {

using Bytes = std::vector<uint8_t>;
using Block = std::pair<uint8_t, uint32_t>;  // (order, index)

// 2^20 pages, the largest capacity that create accepts; its largest order is 20.
constexpr uint32_t kFullRegion = 1u << 20;

// num_pages is the length the region starts with, capacity the length up to which resize may grow
// it.
RegionAllocator make(uint32_t num_pages, uint32_t capacity) {
  auto a = RegionAllocator::create(num_pages, capacity);
  EXPECT_TRUE(a) << a.error().debug();
  return std::move(a).value();
}

// Every free block, as (order, index), lowest order first.
std::vector<Block> free_blocks(const RegionAllocator& a) {
  std::vector<Block> blocks;
  for (uint8_t k = 0; k <= a.max_order(); ++k) {
    const FlatBitmap& leaf = a.free_map(k).leaf();
    for (size_t w = 0; w < leaf.num_words(); ++w) {
      // A clear bit in a free map marks a free block, so the word is inverted, and clear &= clear
      // - 1 drops the lowest bit found. Unused bits behind the map's end have to be set, or they
      // would show up here as blocks.
      for (uint64_t clear = ~leaf.word(w); clear != 0; clear &= clear - 1) {
        // The bit's position is the block index at this order: bit 0 of word 4 gives 256, and the
        // block's first page is that index shifted left by the order.
        uint32_t i = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(clear)));
        EXPECT_TRUE(a.is_free(i, k));
        blocks.emplace_back(k, i);
      }
    }
  }
  return blocks;
}

TEST(RegionAllocatorTest, CarvesLargestBlocksFirst) {
  RegionAllocator a = make(257, kFullRegion);
  // The largest order follows from the capacity, not from the 257 pages present, so the maps need
  // no new shape when the region grows.
  EXPECT_EQ(a.max_order(), 20);
  EXPECT_EQ(a.len(), 257u);
  EXPECT_EQ(a.capacity(), kFullRegion);
  // 257 = 256 + 1: one block of order 8 at page 0, and page 256 alone.
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{0, 256}, {8, 0}}));
  EXPECT_EQ(a.largest_free_order(), 8);

  RegionAllocator full = make(kFullRegion, kFullRegion);
  EXPECT_EQ(free_blocks(full), (std::vector<Block>{{20, 0}}));
  RegionAllocator odd = make(1000, 1000);  // max order 9; 512 + 256 + 128 + 64 + 32 + 8
  EXPECT_EQ(odd.max_order(), 9);
  // The blocks start at pages 0, 512, 768, 896, 960 and 992. Dividing each start by the block's
  // size gives its index, for example 992 / 8 = 124.
  EXPECT_EQ(free_blocks(odd), (std::vector<Block>{{3, 124}, {5, 30}, {6, 14}, {7, 6}, {8, 2}, {9, 0}}));
}

TEST(RegionAllocatorTest, RefusesImpossibleShapes) {
  EXPECT_FALSE(RegionAllocator::create(1, 0));
  EXPECT_FALSE(RegionAllocator::create(2, 1));
  EXPECT_FALSE(RegionAllocator::create(1, kFullRegion + 1));
  // A region may have no pages as long as it has capacity to grow into; a capacity of zero is
  // refused.
  EXPECT_TRUE(RegionAllocator::create(0, 1));
}

TEST(RegionAllocatorTest, AllocatesLowestBlockAndSplitsOnlyWhenNeeded) {
  RegionAllocator a = make(257, kFullRegion);
  // Page 256 is the only free block of order 0, so it goes first despite its high number, and the
  // order 8 block stays whole.
  EXPECT_EQ(a.allocate_block(0), 256u);
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{8, 0}}));
  EXPECT_EQ(a.allocate_block(0), 0u);
  // Taking page 0 halves the order 8 block down to order 0. Each split leaves its upper half free,
  // from page 1 alone up to pages 128..255 as block 1 of order 7.
  EXPECT_EQ(free_blocks(a),
            (std::vector<Block>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
  // The allocated bit is set only at the order asked for, never at the orders split.
  EXPECT_TRUE(a.is_claimed(0, 0));
  EXPECT_TRUE(a.is_claimed(256, 0));
  for (uint8_t k = 1; k <= a.max_order(); ++k) {
    EXPECT_EQ(a.allocated_map(k).count_set(), 0u) << int{k};
  }
  EXPECT_EQ(a.allocate_block(3), 1u);  // pages 8..15
  EXPECT_EQ(a.free_pages_at_end(), 0u);
}

TEST(RegionAllocatorTest, RefusesOrdersBeyondItsLargest) {
  RegionAllocator a = make(257, kFullRegion);
  RegionAllocator small = make(64, 64);
  EXPECT_FALSE(a.allocate_block(21));
  EXPECT_FALSE(a.allocate_block(255));
  // 64 pages make a single block of order 6, so order 7 does not exist in this region.
  EXPECT_FALSE(small.allocate_block(7));
  EXPECT_FALSE(a.allocate_block(9));  // no room, although the order exists
  EXPECT_FALSE(a.claim(0, 21));
  EXPECT_FALSE(a.release(0, 21));
  EXPECT_FALSE(a.is_claimed(0, 21));
  // Comparing with a new allocator shows that the refused calls changed nothing.
  EXPECT_EQ(a, make(257, kFullRegion));
}

TEST(RegionAllocatorTest, ReleaseMergesBuddiesBackUp) {
  const RegionAllocator fresh = make(257, kFullRegion);
  RegionAllocator a = fresh;
  ASSERT_EQ(a.allocate_block(0), 256u);
  ASSERT_EQ(a.allocate_block(0), 0u);
  ASSERT_EQ(a.allocate_block(0), 1u);
  // Page 0 stays a block of order 0 for now, because its buddy, page 1, is still allocated.
  ASSERT_TRUE(a.release(0, 0));
  EXPECT_EQ(free_blocks(a),
            (std::vector<Block>{{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
  // Now both halves are free at each order in turn, and the merge climbs to order 8. It stops
  // there because the buddy, pages 256..511, lies mostly past the region's end.
  ASSERT_TRUE(a.release(1, 0));
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{8, 0}}));
  ASSERT_TRUE(a.release(256, 0));
  EXPECT_EQ(a, fresh);
}

TEST(RegionAllocatorTest, RefusesDoubleFreeAndForeignBlocks) {
  RegionAllocator a = make(257, kFullRegion);
  ASSERT_EQ(a.allocate_block(1), 0u);  // pages 0..1
  const RegionAllocator before = a;
  // The index comes first here, unlike in Block, which starts with the order.
  struct Case {
    uint32_t index;
    uint8_t order;
  };
  // Never allocated; part of the allocation at another order; beyond the region.
  for (Case c : {Case{1, 1}, Case{0, 0}, Case{1, 0}, Case{0, 2}, Case{300, 0}, Case{1u << 20, 0}}) {
    auto r = a.release(c.index, c.order);
    ASSERT_FALSE(r) << c.index << "/" << int{c.order};
    EXPECT_TRUE(r.error().is<PageStoreError::Corrupted>());
    EXPECT_EQ(a, before);
  }
  ASSERT_TRUE(a.release(0, 1));
  auto twice = a.release(0, 1);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is<PageStoreError::Corrupted>());
  // The first release merged the pages back, and the refused second one left that result alone.
  EXPECT_EQ(a, make(257, kFullRegion));
}

TEST(RegionAllocatorTest, ClaimTakesABlockOutOfTheFreeSet) {
  RegionAllocator a = make(257, kFullRegion);
  ASSERT_TRUE(a.claim(5, 0));
  EXPECT_TRUE(a.is_claimed(5, 0));
  // Around page 5 remain page 4, pages 6..7 and pages 0..3; above them each order from 3 to 7
  // keeps its block 1, such as pages 8..15.
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{0, 4}, {0, 256}, {1, 3}, {2, 0}, {3, 1}, {4, 1}, {5, 1},
                                                {6, 1}, {7, 1}}));
  for (uint8_t k = 1; k <= a.max_order(); ++k) EXPECT_EQ(a.allocated_map(k).count_set(), 0u);
  ASSERT_TRUE(a.claim(256, 0));
  EXPECT_EQ(a.free_pages_at_end(), 0u);
  ASSERT_TRUE(a.release(5, 0));
  ASSERT_TRUE(a.release(256, 0));
  EXPECT_EQ(a, make(257, kFullRegion));
}

TEST(RegionAllocatorTest, ClaimRefusesBlocksThatAreNotFree) {
  RegionAllocator a = make(257, kFullRegion);
  ASSERT_TRUE(a.claim(5, 0));
  const RegionAllocator before = a;
  struct Case {
    uint32_t index;
    uint8_t order;
  };
  // Again; an enclosing block; pages past len; beyond the map; beyond the largest order.
  for (Case c : {Case{5, 0}, Case{1, 2}, Case{0, 8}, Case{257, 0}, Case{1, 8}, Case{1u << 20, 0}, Case{0, 21}}) {
    auto r = a.claim(c.index, c.order);
    ASSERT_FALSE(r) << c.index << "/" << int{c.order};
    EXPECT_TRUE(r.error().is<PageStoreError::Corrupted>());
    EXPECT_EQ(a, before);
  }
}

TEST(RegionAllocatorTest, ResizeGrowsInAlignedBlocksAndShrinksBack) {
  const RegionAllocator fresh = make(257, kFullRegion);
  RegionAllocator a = fresh;
  ASSERT_TRUE(a.resize(514));
  EXPECT_EQ(a.len(), 514u);
  // 0..255 (8), 256..511 (8, merged from 256 and the new pages), 512..513 (1).
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{1, 256}, {9, 0}}));
  EXPECT_EQ(a.free_pages_at_end(), 514u);
  // Shrinking has to cut the order 9 block and leave the same carving that a new region of 257
  // pages gets, or the comparison fails.
  ASSERT_TRUE(a.resize(257));
  EXPECT_EQ(a, fresh);

  // With page 256 allocated the new pages cannot merge with it.
  ASSERT_EQ(a.allocate_block(0), 256u);
  ASSERT_TRUE(a.resize(514));
  // From page 257 on, each free block is as large as its alignment allows: 257 alone, 258..259,
  // 260..263, and so on up to 384..511. Pages 512..513 follow as block 256 of order 1.
  EXPECT_EQ(free_blocks(a),
            (std::vector<Block>{{0, 257}, {1, 129}, {1, 256}, {2, 65}, {3, 33}, {4, 17}, {5, 9}, {6, 5}, {7, 3},
                                {8, 0}}));
  EXPECT_EQ(a.free_pages_at_end(), 257u);
  // The cut falls right behind page 256, which is allocated and must survive it.
  ASSERT_TRUE(a.resize(257));
  EXPECT_EQ(free_blocks(a), (std::vector<Block>{{8, 0}}));
  EXPECT_EQ(a.len(), 257u);
}

TEST(RegionAllocatorTest, ResizeRefusesPagesInUseAndPagesBeyondCapacity) {
  RegionAllocator a = make(100, 128);
  ASSERT_TRUE(a.claim(90, 0));
  const RegionAllocator before = a;
  EXPECT_FALSE(a.resize(129));
  // A length of 90 would keep pages 0..89 and drop the claimed page 90; 91 is the smallest length
  // that keeps it.
  EXPECT_FALSE(a.resize(90));
  EXPECT_FALSE(a.resize(50));
  EXPECT_EQ(a, before);
  EXPECT_TRUE(a.resize(91));
  EXPECT_TRUE(a.resize(128));
  // Pages 91..127 are free: 128 - 91 = 37.
  EXPECT_EQ(a.free_pages_at_end(), 37u);
}

TEST(RegionAllocatorTest, CountsFreePagesAtTheEnd) {
  RegionAllocator a = make(257, kFullRegion);
  EXPECT_EQ(a.free_pages_at_end(), 257u);
  ASSERT_EQ(a.allocate_block(0), 256u);
  EXPECT_EQ(a.free_pages_at_end(), 0u);
  ASSERT_TRUE(a.release(256, 0));
  ASSERT_TRUE(a.claim(100, 0));
  // Pages 101..256 are free behind the claim. The count is of single pages, whatever blocks they
  // are split into.
  EXPECT_EQ(a.free_pages_at_end(), 156u);
  EXPECT_EQ(make(0, 64).free_pages_at_end(), 0u);
}

TEST(RegionAllocatorTest, LargestFreeOrder) {
  RegionAllocator a = make(4, 64);
  EXPECT_EQ(a.largest_free_order(), 2);
  ASSERT_EQ(a.allocate_block(0), 0u);
  EXPECT_EQ(a.largest_free_order(), 1);
  // The index counts blocks of the order asked for, so 1 at order 1 means pages 2..3. Page 1 is
  // then the last free page.
  ASSERT_EQ(a.allocate_block(1), 1u);
  ASSERT_EQ(a.allocate_block(0), 1u);
  EXPECT_FALSE(a.largest_free_order());
}

TEST(RegionAllocatorTest, StateOfAFullSizeRegionIsByteExact) {
  RegionAllocator a = make(257, kFullRegion);
  ASSERT_EQ(a.allocate_block(0), 256u);
  Bytes bytes = a.serialize();
  ASSERT_EQ(bytes.size(), 529312u);
  EXPECT_EQ(RegionAllocator::serialized_len_for_capacity(kFullRegion), 529312u);
  EXPECT_EQ(region_allocator_state_len(kFullRegion), 529312u);
  for (uint32_t capacity : {1u, 64u, 1000u, 1u << 19}) {
    EXPECT_EQ(RegionAllocator::serialized_len_for_capacity(capacity), region_allocator_state_len(capacity));
  }
  // The first byte is the largest order, 20. Bytes 4..7 hold the length 257 in little-endian form.
  EXPECT_EQ((Bytes(bytes.begin(), bytes.begin() + 8)), (Bytes{0x14, 0, 0, 0, 0x01, 0x01, 0, 0}));

  // End offsets: free map k of 2^(20-k) bits, then allocated map k; each starts where
  // the one before it ends.
  size_t end = 8 + 8 * 21;
  for (uint32_t item = 0; item < 42; ++item) {
    uint32_t bits = kFullRegion >> (item % 21);
    end += item < 21 ? SummaryBitmap::serialized_len_for(bits) : FlatBitmap::serialized_len_for(bits);
    EXPECT_EQ(load_u32(bytes.data() + 8 + 4 * item), end) << item;
  }
  EXPECT_EQ(end, bytes.size());
  // Free map 0 starts right behind the offsets: four levels of 4, 256, 16384 and 2^20 bits.
  EXPECT_EQ(load_u32(bytes.data() + 176), 4u);
  // Level ends count from the map's own start. The level count and four ends take 20 bytes, then
  // each level has a four-byte bit count and its words: 20 + 4 + 8 = 32, and 32 + 4 + 32 = 68.
  EXPECT_EQ(load_u32(bytes.data() + 180), 32u);
  EXPECT_EQ(load_u32(bytes.data() + 184), 68u);
  EXPECT_EQ(load_u32(bytes.data() + 188), 2120u);
  EXPECT_EQ(load_u32(bytes.data() + 192), 133196u);
  EXPECT_EQ(load_u32(bytes.data() + 8), 176u + 133196u);
  // Allocated map 0 holds page 256 only.
  size_t allocated0 = load_u32(bytes.data() + 8 + 4 * 20);
  EXPECT_EQ(load_u32(bytes.data() + allocated0), kFullRegion);
  // Skips the bit count and four words of 64 pages each, so bit 0 of the word read here is page
  // 256.
  EXPECT_EQ(load_u64(bytes.data() + allocated0 + 4 + 8 * 4), 1u);

  auto back = RegionAllocator::deserialize(bytes);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, a);
}

// Offset of serialized item `item` (free maps 0..max, then allocated maps 0..max).
size_t item_start(const Bytes& state, uint32_t item) {
  size_t orders = size_t{state[0]} + 1;
  // The table stores ends only. Item 0 starts behind the table, and a later item starts at the end
  // of the one before it.
  return item == 0 ? 8 + 8 * orders : load_u32(state.data() + 8 + 4 * (item - 1));
}

TEST(RegionAllocatorTest, DeserializeRefusesDamagedStates) {
  // Capacity 128: orders 0..7, blocks (6, 0) free and (5, 2) allocated on 96 pages.
  RegionAllocator a = make(96, 128);
  ASSERT_TRUE(a.claim(2, 5));
  const Bytes good = a.serialize();
  ASSERT_TRUE(RegionAllocator::deserialize(good));

  // The leaf word of free map k and of allocated map k.
  auto free_leaf = [&](uint8_t k) {
    // The leaf is the last level of a free map, so its place is found backwards from the map's
    // end; the 4 skips its bit count.
    uint32_t bits = 128u >> k;
    return item_start(good, k + 1) - FlatBitmap::serialized_len_for(bits) + 4;
  };
  // Eight orders put allocated map k at item 8 + k.
  auto allocated_word = [&](uint8_t k) { return item_start(good, 8 + k) + 4; };

  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  // In free maps clearing a bit frees a block, in allocated maps setting one allocates it. Thus
  // 0xFE frees block 0 of order 5, and 0x10 allocates block 4 of order 4, pages 64..79.
  const Case cases[] = {
      {"largest order above 20", 0, 21},
      {"largest order not matching the capacity", 0, 6},
      {"reserved byte", 2, 1},
      {"len beyond capacity", 4, 129},
      {"len shorter than the blocks", 4, 95},
      {"len longer than the blocks", 4, 97},
      {"first end offset before its start", 8, 1},
      {"end offset beyond the state", 9, 0xFF},
      {"free block overlapping a free block", free_leaf(5), 0xFE},              // (5,0) inside (6,0)
      {"free block overlapping an allocation", free_leaf(4), 0xEF},             // (4,4) inside (5,2)
      {"allocation overlapping a free block", allocated_word(0), 0x01},         // page 0
      {"allocation overlapping an allocation", allocated_word(4), 0x10},        // (4,4) inside (5,2)
      {"free block past len", free_leaf(5), 0xF7},                               // (5,3): pages 96..127
      {"pages neither free nor allocated", allocated_word(5), 0x00},
      {"unused bits of an allocated map", allocated_word(7) + 7, 0x80},
  };
  for (const Case& c : cases) {
    Bytes damaged = good;
    damaged[c.offset] = c.value;
    // Makes sure that the case changed a byte, since an undamaged state would be accepted.
    ASSERT_NE(damaged, good) << c.what;
    auto back = RegionAllocator::deserialize(damaged);
    ASSERT_FALSE(back) << c.what;
    EXPECT_TRUE(back.error().is<PageStoreError::Corrupted>()) << c.what;
  }
  EXPECT_FALSE(RegionAllocator::deserialize(ByteView(good).first(good.size() - 1)));
  EXPECT_FALSE(RegionAllocator::deserialize(ByteView(good).first(7)));
  // Cuts the state one byte short of the full offset table, which is 8 orders * 8 bytes behind the
  // header.
  EXPECT_FALSE(RegionAllocator::deserialize(ByteView(good).first(8 + 8 * 8 - 1)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(RegionAllocator::deserialize(longer));
}

// A region as a set of allocated blocks; the allocator must agree with it after every step.
class RegionModel {
 public:
  RegionModel(uint32_t len, uint32_t capacity) : len_(len), owner_(capacity, -1) {}

  bool block_free(uint32_t index, uint8_t order) const {
    // 64-bit arithmetic keeps the end from wrapping for large indexes and orders.
    uint64_t begin = uint64_t{index} << order, end = begin + (uint64_t{1} << order);
    if (end > len_) return false;
    for (uint64_t p = begin; p < end; ++p) {
      if (owner_[p] >= 0) return false;
    }
    return true;
  }
  // Tries each aligned position, with no notion of splits or merges, so it tells whether an
  // allocation of this order should succeed.
  bool any_aligned_free(uint8_t order) const {
    for (uint64_t i = 0; ((i + 1) << order) <= len_; ++i) {
      if (block_free(static_cast<uint32_t>(i), order)) return true;
    }
    return false;
  }
  // The caller has to check block_free first; take overwrites the owner of each page without
  // looking.
  void take(uint32_t index, uint8_t order) {
    blocks_.insert({order, index});
    for (uint32_t p = index << order; p < (index + 1) << order; ++p) owner_[p] = order;
  }
  void give(uint32_t index, uint8_t order) {
    blocks_.erase({order, index});
    for (uint32_t p = index << order; p < (index + 1) << order; ++p) owner_[p] = -1;
  }
  bool used_from(uint32_t page) const {
    for (uint32_t p = page; p < len_; ++p) {
      if (owner_[p] >= 0) return true;
    }
    return false;
  }

  uint32_t len_;
  // Sized by capacity, not length. Entries past len_ stay -1, because a shrink is accepted only
  // when the dropped pages are unused, so pages that return with a later growth count as free.
  std::vector<int> owner_;  // order of the allocation holding each page, or -1
  std::set<Block> blocks_;
};

// Checks the allocator's maps against the model page by page, then its tail count and a round trip
// through the serialized form. A failed ASSERT leaves only this function, so the caller has to
// test HasFatalFailure.
void expect_agrees(const RegionAllocator& a, const RegionModel& m) {
  ASSERT_EQ(a.len(), m.len_);
  std::vector<int> free_owner(a.capacity(), 0);
  for (auto [order, index] : free_blocks(a)) {
    uint64_t begin = uint64_t{index} << order, end = begin + (uint64_t{1} << order);
    ASSERT_LE(end, m.len_) << "free block " << index << "/" << int{order} << " passes len";
    for (uint64_t p = begin; p < end; ++p) {
      ASSERT_EQ(free_owner[p]++, 0) << "free blocks overlap at page " << p;
      ASSERT_LT(m.owner_[p], 0) << "free block overlaps an allocation at page " << p;
    }
  }
  for (uint32_t p = 0; p < m.len_; ++p) {
    // With overlaps ruled out above, this asks that each page is either free or allocated, and
    // that none is lost.
    ASSERT_EQ(free_owner[p] == 1, m.owner_[p] < 0) << "page " << p;
  }
  std::set<Block> allocated;
  for (uint8_t k = 0; k <= a.max_order(); ++k) {
    const FlatBitmap& map = a.allocated_map(k);
    for (size_t w = 0; w < map.num_words(); ++w) {
      for (uint64_t set = map.word(w); set != 0; set &= set - 1) {
        allocated.insert({k, static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(set)))});
      }
    }
  }
  ASSERT_EQ(allocated, m.blocks_);
  uint32_t tail = 0;
  while (tail < m.len_ && m.owner_[m.len_ - 1 - tail] < 0) ++tail;
  ASSERT_EQ(a.free_pages_at_end(), tail);
  auto back = RegionAllocator::deserialize(a.serialize());
  ASSERT_TRUE(back) << back.error().debug();
  ASSERT_EQ(*back, a);
}

TEST(RegionAllocatorTest, AgreesWithASetOfBlocksUnderRandomOperations) {
  // 1000 is no power of two, so its region can never become a single block, unlike the other two.
  for (uint32_t capacity : {64u, 1000u, 1024u}) {
    SCOPED_TRACE(capacity);
    std::mt19937 rng(capacity);
    RegionAllocator a = make(capacity / 3, capacity);
    RegionModel m(capacity / 3, capacity);
    for (int step = 0; step < 1500; ++step) {
      const uint8_t order = static_cast<uint8_t>(rng() % (a.max_order() + 2));  // one beyond, now and then
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          auto index = a.allocate_block(order);
          // Success is expected whenever an aligned free run exists, which holds only if releases
          // and resizes merge buddies as far as possible.
          ASSERT_EQ(index.has_value(), order <= a.max_order() && m.any_aligned_free(order));
          if (index) {
            ASSERT_TRUE(m.block_free(*index, order));
            m.take(*index, order);
          }
          break;
        }
        case 3:
        case 4: {
          if (m.blocks_.empty()) break;
          auto it = m.blocks_.begin();
          std::advance(it, rng() % m.blocks_.size());
          // Copies the pair out of the set, because give erases the element that the iterator
          // points to.
          auto [k, i] = *it;
          ASSERT_TRUE(a.release(i, k));
          m.give(i, k);
          ASSERT_FALSE(a.release(i, k));
          break;
        }
        case 5: {
          // The index may be one past the last whole block, to try claims beyond the end. The
          // order is capped for the shift only, so claim still sees the excessive one.
          uint32_t index = static_cast<uint32_t>(rng() % ((capacity >> std::min<int>(order, a.max_order())) + 1));
          bool expected = order <= a.max_order() && m.block_free(index, order);
          ASSERT_EQ(a.claim(index, order).has_value(), expected);
          if (expected) m.take(index, order);
          break;
        }
        default: {
          uint32_t n = static_cast<uint32_t>(rng() % (capacity + 1));
          // n is at most the capacity, so growing must succeed; shrinking must fail exactly when a
          // page from n on is in use.
          bool expected = n >= m.len_ || !m.used_from(n);
          ASSERT_EQ(a.resize(n).has_value(), expected) << m.len_ << " -> " << n;
          if (expected) m.len_ = n;
          break;
        }
      }
      expect_agrees(a, m);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace nesk
