// File-wide allocation: the region free index and the set of all region allocators.
//
// Serialized region free index (stored in the page named by the file header):
//   0  u32  number of order bitmaps (21)
//   4  u32  length of one serialized order bitmap (all have the same)
//   8  ...  the order bitmaps (SummaryBitmap, one bit per region), order 0 first
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "error.h"
#include "tree_store/page_store/bitmap.h"
#include "tree_store/page_store/buddy_allocator.h"
#include "tree_store/page_store/layout.h"
#include "types.h"

namespace nesk {

// Per order, which regions may still hold a free block of that order. A clear bit r at
// order k: region r may have one; a set bit: it is known to have none. Regions beyond
// the capacity count as having none.
class RegionFreeIndex {
 public:
  static constexpr uint32_t kDefaultCapacity = 1000;
  static constexpr uint32_t kNumOrders = RegionAllocator::kMaxOrder + 1;

  // Every bit set. `num_orders` is at most kNumOrders.
  explicit RegionFreeIndex(uint32_t capacity = kDefaultCapacity, uint32_t num_orders = kNumOrders);

  uint32_t capacity() const { return order_trackers_[0].len(); }
  uint32_t num_orders() const { return static_cast<uint32_t>(order_trackers_.size()); }
  const SummaryBitmap& order_tracker(uint8_t order) const { return order_trackers_[order]; }

  // The lowest region that may have a free block of `order`, or none. Fails for an
  // order the index does not track.
  Result<std::optional<uint32_t>> find_region(uint8_t order) const;
  // Region `region` has no block of `order`, hence none of any larger order.
  Result<void> mark_exhausted(uint8_t order, uint32_t region);
  // Region `region` may have a block of `order`, hence of every smaller order. Grows
  // the capacity first when the region lies beyond it.
  Result<void> mark_available(uint8_t order, uint32_t region);
  // Whether the bit of `region` at `order` is clear.
  bool may_have(uint8_t order, uint32_t region) const;
  // Doubles the capacity (rounded up to whole words) until `region` lies below it.
  void grow_to_hold(uint32_t region);

  size_t serialized_len() const { return region_free_index_serialized_len(capacity(), num_orders()); }
  void serialize_to(std::vector<uint8_t>& out) const;
  std::vector<uint8_t> serialize() const;
  // Reads a serialized index from the start of `bytes`; bytes after it are ignored.
  static Result<RegionFreeIndex> deserialize(ByteView bytes);

  friend bool operator==(const RegionFreeIndex&, const RegionFreeIndex&) = default;

 private:
  RegionFreeIndex(std::vector<SummaryBitmap> trackers) : order_trackers_(std::move(trackers)) {}
  std::vector<SummaryBitmap> order_trackers_;
};

class CachedFile;
struct FileHeader;

// The allocators of every region of the file, in region order, and the free index over them.
//
// Typical use by the page manager, under its state lock:
//   allocate:  allocate(order); on none, grow the file, fit_to(new layout), allocate again.
//   free:      release(page).
//   shrink:    region_allocators().back().free_pages_at_end(), then fit_to(smaller layout).
//   new file:  create(layout), then region_allocator(0).allocate_block(k) for the index page.
//   repair:    create(layout) afresh, then claim(page) for every page reachable from the trees
//              (is_claimed(page) tells a page already claimed).
//   open/close: load / save.
class AllocatorSet {
 public:
  // Every page of the layout free.
  static Result<AllocatorSet> create(const FileLayout& layout);

  // Brings the allocators in line with a grown or shrunk layout: new pages become free,
  // removed pages (which must be free) go.
  Result<void> fit_to(const FileLayout& layout);

  // Takes a block of `order` from the lowest region that has one; none when no region
  // can serve it (the file must grow). Fails for an order above 20.
  Result<std::optional<PageId>> allocate(uint8_t order);
  // Frees an allocated page; a page that is not allocated (a double free) is refused
  // with Corrupted and changes nothing.
  Result<void> release(PageId page);
  // Records as allocated a page chosen elsewhere (repair); fails with Corrupted unless
  // the page is wholly free.
  Result<void> claim(PageId page);
  // Whether an allocation of exactly this page is recorded.
  bool is_claimed(PageId page) const;

  // Writes the free index to the start of `region_index_page` and each allocator to its
  // region header (version byte 1, state length, state) through the file's write
  // buffer; other bytes of those ranges keep their contents. The index must fit the page.
  Result<void> save(PageId region_index_page, const FileLayout& layout, CachedFile& file) const;
  // What save does, for any medium: `edit`(offset, length, change) must hand the range's
  // current bytes to `change`, which writes the state into them.
  using RangeEditor = std::function<Result<void>(std::uint64_t offset, std::uint64_t len,
                                                 const std::function<void(MutableByteView)>& change)>;
  Result<void> write_state(PageId region_index_page, const FileLayout& layout, const RangeEditor& edit) const;
  // Reads what save wrote, straight from the file, and checks all of it: damage is
  // Corrupted, and nothing read is trusted to index memory.
  static Result<AllocatorSet> load(const FileLayout& layout, PageId region_index_page, CachedFile& file);
  // The same for the layout and index page of a validated header.
  static Result<AllocatorSet> load(const FileHeader& header, CachedFile& file);

  uint32_t num_regions() const { return static_cast<uint32_t>(region_allocators_.size()); }
  // region < num_regions()
  RegionAllocator& region_allocator(uint32_t region) { return region_allocators_[region]; }
  const RegionAllocator& region_allocator(uint32_t region) const { return region_allocators_[region]; }
  const std::vector<RegionAllocator>& region_allocators() const { return region_allocators_; }
  RegionFreeIndex& free_index() { return free_index_; }
  const RegionFreeIndex& free_index() const { return free_index_; }

 private:
  AllocatorSet() = default;
  // How far up the orders a new region is marked as possibly free: a new set marks its
  // allocator's largest order, growth only the largest order it has a free block of.
  enum class MarkedUpTo { MaxOrder, LargestFreeOrder };
  Result<void> add_region(uint32_t num_pages, uint32_t capacity, MarkedUpTo marked);

  RegionFreeIndex free_index_;
  std::vector<RegionAllocator> region_allocators_;
};

}  // namespace nesk
