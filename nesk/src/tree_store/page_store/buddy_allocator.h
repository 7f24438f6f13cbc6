// The buddy allocator of one region.
//
// A block of order k is 2^k pages starting at a multiple of 2^k. free_maps[k] has a clear
// bit for each free block of order k; allocated_maps[k] has a set bit for each block
// handed out (or claimed) at exactly order k. Every page below len() lies in exactly one
// free or allocated block; pages at or beyond len() are never free.
//
// Serialized state (stored in the region header):
//   0  u8   max_order        1  3 zero bytes        4  u32 len
//   8  u32 x (max_order+1)   end offsets of the free_maps, order 0 first
//   .. u32 x (max_order+1)   end offsets of the allocated_maps, order 0 first
//   .. the free_maps (SummaryBitmap), then the allocated_maps (FlatBitmap), order 0 first
// End offsets count from the start of the state; each item starts where the previous ends.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"
#include "tree_store/page_store/bitmap.h"
#include "tree_store/page_store/layout.h"
#include "types.h"

namespace nesk {

class RegionAllocator {
 public:
  // The largest order any allocator uses: 2^20 pages.
  static constexpr uint8_t kMaxOrder = kMaxAllocatorOrder;
  // Pages of one region are numbered by 20 bits of a PageId.
  static constexpr uint32_t kMaxCapacity = kMaxRegionDataPages;

  // An allocator for a region of `capacity` pages of which the first `num_pages` exist,
  // all free. Fails unless 1 <= capacity <= kMaxCapacity and num_pages <= capacity.
  static Result<RegionAllocator> create(uint32_t num_pages, uint32_t capacity);

  // Takes the lowest free block of `order`, splitting the lowest larger free block when
  // there is none; returns its index in units of 2^order pages. None when the region
  // has no room or order > max_order().
  std::optional<uint32_t> allocate_block(uint8_t order);
  // Records as allocated block `index` of `order`, chosen elsewhere (repair). Fails with
  // Corrupted, changing nothing, when the block is not wholly free.
  Result<void> claim(uint32_t index, uint8_t order);
  // Frees an allocated block, merging it with free buddies. Fails with Corrupted,
  // changing nothing, when no allocation of exactly this order starts there.
  Result<void> release(uint32_t index, uint8_t order);
  // Whether an allocation of exactly `order` starts at block `index`.
  bool is_claimed(uint32_t index, uint8_t order) const;
  // Whether block `index` of `order` is a free block as a whole (not part of a larger one).
  bool is_free(uint32_t index, uint8_t order) const;

  // Grows the region (new pages become free) or shrinks it (the pages removed must all
  // be free). Fails, changing nothing, beyond capacity() or when a removed page is in use.
  Result<void> resize(uint32_t new_len);
  // Number of free pages at the end of the region.
  uint32_t free_pages_at_end() const;
  // The largest order with a free block, or none.
  std::optional<uint8_t> largest_free_order() const;

  uint32_t len() const { return len_; }
  uint32_t capacity() const { return free_maps_[0].len(); }
  uint8_t max_order() const { return max_order_; }
  // order <= max_order()
  const SummaryBitmap& free_map(uint8_t order) const { return free_maps_[order]; }
  const FlatBitmap& allocated_map(uint8_t order) const { return allocated_maps_[order]; }

  // The serialized length depends only on the capacity.
  static size_t serialized_len_for_capacity(uint32_t capacity) { return region_allocator_state_len(capacity); }
  size_t serialized_len() const { return serialized_len_for_capacity(capacity()); }
  void serialize_to(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> serialize() const;
  // Exactly one serialized state. Checks its structure and that the blocks are consistent
  // (free and allocated blocks disjoint, covering exactly the pages below len).
  static Result<RegionAllocator> deserialize(ByteView bytes);

  friend bool operator==(const RegionAllocator&, const RegionAllocator&) = default;

 private:
  RegionAllocator() = default;
  // The free-set halves of allocate_block, claim and release; allocated_maps untouched.
  std::optional<uint32_t> take_lowest_free(uint8_t order);
  bool take_free(uint32_t index, uint8_t order);
  void give_free(uint32_t index, uint8_t order);
  bool all_free(uint32_t begin, uint32_t end) const;
  Result<void> check_consistency() const;

  std::vector<SummaryBitmap> free_maps_;
  std::vector<FlatBitmap> allocated_maps_;
  uint32_t len_ = 0;
  uint8_t max_order_ = 0;
};

}  // namespace nesk
