// The region free index (which regions may have a free block of each order) and the set of
// all region allocators, with their loading from and saving to the region headers.
#include "tree_store/page_store/region.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/header.h"

namespace nesk {

// ---- RegionFreeIndex ----

RegionFreeIndex::RegionFreeIndex(uint32_t capacity, uint32_t num_orders) {
  // At least one bitmap and a capacity of at least one are forced here because other methods lean
  // on both: serialize_to reads the first bitmap without a check, and the rounding in grow_to_hold
  // turns a capacity of 0 into 0 again, so its loop would never end.
  num_orders = std::clamp<uint32_t>(num_orders, 1, kNumOrders);
  order_trackers_.assign(num_orders, SummaryBitmap(std::max<uint32_t>(capacity, 1)));
}

// A clear bit means that the region may have a free block of this order, a set bit that it has
// none. The answer is therefore a hint that allocate must confirm with the region's own allocator.
Result<std::optional<uint32_t>> RegionFreeIndex::find_region(uint8_t order) const {
  if (order >= num_orders()) return assertion_failed("search for a region with a block of order " + std::to_string(order));
  return order_trackers_[order].first_clear();
}

// Sets the bits of this order and of every larger one: a region that cannot supply a block of
// order 3 has no block of order 4 to split either. Smaller orders keep their bits, since smaller
// blocks may still be free. Order 0 thus rules the region out entirely.
Result<void> RegionFreeIndex::mark_exhausted(uint8_t order, uint32_t region) {
  if (order >= num_orders()) return assertion_failed("region " + std::to_string(region) + " exhausted at order " + std::to_string(order));
  // Beyond the capacity a region already counts as exhausted.
  for (size_t k = order; k < order_trackers_.size(); ++k) order_trackers_[k].set(region);
  return {};
}

// The mirror image of mark_exhausted: a free block of order 2 can be split to serve orders 1 and
// 0, so bits 0 to 2 are cleared. Larger orders are left as they were.
Result<void> RegionFreeIndex::mark_available(uint8_t order, uint32_t region) {
  if (order >= num_orders()) return assertion_failed("region " + std::to_string(region) + " available at order " + std::to_string(order));
  // Checked before growing, since grow_to_hold has no limit of its own and would size its bitmaps
  // for whatever number it is given.
  if (region >= kMaxRegions) return assertion_failed("region " + std::to_string(region) + " beyond the last one");
  grow_to_hold(region);
  for (size_t k = 0; k <= order; ++k) order_trackers_[k].clear(region);
  return {};
}

bool RegionFreeIndex::may_have(uint8_t order, uint32_t region) const {
  return order < num_orders() && !order_trackers_[order].get(region);
}

// Replaces every bitmap by a larger one, all of the same new capacity. It makes room only: a
// region that was beyond the old capacity still counts as exhausted until mark_available clears
// its bits.
void RegionFreeIndex::grow_to_hold(uint32_t region) {
  uint32_t old_capacity = capacity();
  if (region < old_capacity) return;
  // Kept in 64 bits so that doubling cannot wrap. Each step doubles and rounds up to a whole
  // 64-bit word: from capacity 1, region 70 takes it to 64 and then to 128.
  uint64_t capacity = old_capacity;
  while (region >= capacity) capacity = (2 * capacity + 63) / 64 * 64;
  for (SummaryBitmap& tracker : order_trackers_) {
    SummaryBitmap grown(static_cast<uint32_t>(capacity));
    const FlatBitmap& leaf = tracker.leaf();
    for (size_t w = 0; w < leaf.num_words(); ++w) {
      // Inverting the word turns clear bits into ones, and each round handles the lowest one and
      // drops it. Only the clear bits need copying; bits 0 and 5 clear in word 1 become regions 64
      // and 69.
      for (uint64_t bits = ~leaf.word(w); bits != 0; bits &= bits - 1) {
        grown.clear(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
    tracker = std::move(grown);
  }
}

// Writes the number of bitmaps, the length of one bitmap, then the bitmaps back to back. A single
// length is enough because all of them share one capacity.
void RegionFreeIndex::serialize_to(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + serialized_len());
  append_u32(out, num_orders());
  append_u32(out, static_cast<uint32_t>(order_trackers_[0].serialized_len()));
  for (const SummaryBitmap& tracker : order_trackers_) tracker.serialize_to(out);
}

std::vector<uint8_t> RegionFreeIndex::serialize() const {
  std::vector<uint8_t> out;
  serialize_to(out);
  return out;
}

// Accepts more bytes than the index needs, since load passes the whole page that holds it; the two
// leading numbers say where the bitmaps end.
Result<RegionFreeIndex> RegionFreeIndex::deserialize(ByteView bytes) {
  auto damaged = [](const std::string& what) { return corrupted("region free index: " + what); };
  if (bytes.size() < 8) return damaged("only " + std::to_string(bytes.size()) + " bytes");
  uint32_t count = load_u32(bytes.data());
  uint32_t item_len = load_u32(bytes.data() + 4);
  if (count == 0 || count > kNumOrders) return damaged(std::to_string(count) + " order bitmaps");
  // The product is taken in 64 bits so that a damaged length cannot wrap to a small value and
  // pass. The subtraction cannot underflow after the size check above, and the subspan calls below
  // rely on this bound.
  if (uint64_t{count} * item_len > bytes.size() - 8) {
    return damaged(std::to_string(count) + " order bitmaps of " + std::to_string(item_len) + " bytes do not fit in " +
                   std::to_string(bytes.size()) + " bytes");
  }
  std::vector<SummaryBitmap> trackers;
  for (uint32_t k = 0; k < count; ++k) {
    auto tracker = SummaryBitmap::deserialize(bytes.subspan(8 + size_t{k} * item_len, item_len));
    if (!tracker) return unexpected(std::move(tracker).error());
    // Equal lengths are required because one capacity stands for all orders, in growth as in
    // serializing.
    if (tracker->len() == 0 || (k > 0 && tracker->len() != trackers[0].len())) {
      return damaged("order bitmap of " + std::to_string(tracker->len()) + " regions");
    }
    trackers.push_back(std::move(tracker).value());
  }
  return RegionFreeIndex(std::move(trackers));
}

// ---- AllocatorSet ----

namespace {

// Names the region in a failure of one of its allocator's operations.
PageStoreError in_region(uint32_t region, PageStoreError error) {
  // Only damage gets the region's number; an error of another kind passes through with its kind
  // and content unchanged.
  const auto* damage = error.get_if<PageStoreError::Corrupted>();
  if (!damage) return error;
  return PageStoreError::corrupted("region " + std::to_string(region) + ": " + damage->message);
}

Result<void> in_region(uint32_t region, Result<void> result) {
  if (result) return result;
  return unexpected(in_region(region, std::move(result).error()));
}

}  // namespace

// Appends a region, whose number is the current region count. The index is updated first, so if
// marking fails the allocator is not added.
Result<void> AllocatorSet::add_region(uint32_t num_pages, uint32_t capacity, MarkedUpTo marked) {
  auto allocator = RegionAllocator::create(num_pages, capacity);
  if (!allocator) return unexpected(std::move(allocator).error());
  uint32_t region = num_regions();
  // Needed even when the region has nothing free and is not marked below: load refuses an index
  // whose capacity is smaller than the number of regions.
  free_index_.grow_to_hold(region);
  // The optimistic mark may promise a larger block than a short region holds. That costs one
  // failed attempt in allocate, which then corrects the index.
  if (marked == MarkedUpTo::MaxOrder) {
    NESK_TRY(free_index_.mark_available(allocator->max_order(), region));
  } else if (auto order = allocator->largest_free_order()) {
    NESK_TRY(free_index_.mark_available(*order, region));
  }
  region_allocators_.push_back(std::move(allocator).value());
  return {};
}

Result<AllocatorSet> AllocatorSet::create(const FileLayout& layout) {
  AllocatorSet set;
  for (uint32_t i = 0; i < layout.num_regions(); ++i) {
    NESK_TRY(set.add_region(layout.region_layout(i).num_pages, layout.region_max_data_pages(), MarkedUpTo::MaxOrder));
  }
  return set;
}

// Follows a change of the file's length. Only the region count and the last region's length are
// compared, so the regions before the last are taken to be unchanged. With full regions of 100
// pages, going from three regions to two with 60 pages in the last drops region 2 and cuts region
// 1 to 60.
Result<void> AllocatorSet::fit_to(const FileLayout& layout) {
  const uint32_t regions = layout.num_regions();
  if (regions == 0) return assertion_failed("layout without regions");
  const uint32_t last_pages = layout.region_layout(regions - 1).num_pages;
  bool shrink;
  // A change in the region count settles the direction by itself; the last region's length matters
  // only when the count is the same.
  if (regions != num_regions()) {
    shrink = regions < num_regions();
  } else if (last_pages == region_allocators_.back().len()) {
    return {};
  } else {
    shrink = last_pages < region_allocators_.back().len();
  }

  if (shrink) {
    // Must come before the allocators are erased, while num_regions() still counts them. A bit
    // left clear would let find_region name a region that is gone, which allocate reports as a
    // broken invariant. The index keeps its capacity.
    for (uint32_t r = regions; r < num_regions(); ++r) NESK_TRY(free_index_.mark_exhausted(0, r));
    region_allocators_.erase(region_allocators_.begin() + regions, region_allocators_.end());
    // The index is not told about the shorter region. It may now promise too much, which allocate
    // corrects on the first miss.
    if (region_allocators_.back().len() > last_pages) NESK_TRY(region_allocators_.back().resize(last_pages));
    return {};
  }

  // Ascending order matters: the former last region is lengthened first, and each missing region
  // is then appended by add_region under exactly the number i.
  for (uint32_t i = 0; i < regions; ++i) {
    const uint32_t pages = layout.region_layout(i).num_pages;
    if (i >= num_regions()) {
      NESK_TRY(add_region(pages, layout.region_max_data_pages(), MarkedUpTo::LargestFreeOrder));
      continue;
    }
    RegionAllocator& allocator = region_allocators_[i];
    if (allocator.len() > pages) {
      return assertion_failed("region " + std::to_string(i) + " of " + std::to_string(allocator.len()) +
                              " pages cannot shrink to " + std::to_string(pages) + " while the file grows");
    }
    if (allocator.len() != pages) {
      NESK_TRY(allocator.resize(pages));
      // The added pages may have made larger blocks available, and without this mark a search for
      // those orders would pass the region by.
      if (auto order = allocator.largest_free_order()) NESK_TRY(free_index_.mark_available(*order, i));
    }
  }
  return {};
}

// Asks the index for a candidate region and lets that region's allocator decide. An empty result
// means that no region can serve the order, which is not an error: the file has to grow first.
Result<std::optional<PageId>> AllocatorSet::allocate(uint8_t order) {
  if (order > RegionAllocator::kMaxOrder) {
    return assertion_failed("allocation of order " + std::to_string(order) + " beyond the largest order " +
                            std::to_string(RegionAllocator::kMaxOrder));
  }
  // Ends because each miss sets the bit that led here, so a region is tried at most once per call.
  // If region 0 is marked for order 3 but has only order 2 free, it is marked exhausted from order
  // 3 up and the next candidate is tried; order 2 can still find it.
  for (;;) {
    auto found = free_index_.find_region(order);
    if (!found) return unexpected(std::move(found).error());
    if (!*found) return std::optional<PageId>();
    uint32_t region = **found;
    if (region >= num_regions()) {
      return assertion_failed("free index names region " + std::to_string(region) + " of " +
                              std::to_string(num_regions()));
    }
    if (auto index = region_allocators_[region].allocate_block(order)) {
      return std::optional<PageId>(PageId{region, *index, order});
    }
    NESK_TRY(free_index_.mark_exhausted(order, region));
  }
}

// The region's allocator goes first, so a release it refuses leaves the index unchanged.
Result<void> AllocatorSet::release(PageId page) {
  if (page.region >= num_regions()) return corrupted("release of page " + page.to_string() + " outside the file");
  NESK_TRY(in_region(page.region, region_allocators_[page.region].release(page.index, page.order)));
  return free_index_.mark_available(page.order, page.region);
}

// Leaves the free index alone, which may then promise blocks that are taken; allocate finds out
// and corrects it.
Result<void> AllocatorSet::claim(PageId page) {
  if (page.region >= num_regions()) return corrupted("page " + page.to_string() + " outside the file");
  return in_region(page.region, region_allocators_[page.region].claim(page.index, page.order));
}

// A page in a region beyond the file counts as not claimed, so callers need no range check of
// their own on the region.
bool AllocatorSet::is_claimed(PageId page) const {
  return page.region < num_regions() && region_allocators_[page.region].is_claimed(page.index, page.order);
}

namespace {

constexpr uint8_t kRegionHeaderVersion = 1;
// Version byte, three bytes never written, the state length.
constexpr size_t kRegionHeaderPrefix = 8;

}  // namespace

// Supplies write_state with an editor that goes through the cached file. Each page is dropped when
// the editor returns, which hands its bytes back to the write buffer.
Result<void> AllocatorSet::save(PageId region_index_page, const FileLayout& layout, CachedFile& file) const {
  return write_state(region_index_page, layout,
                     [&](std::uint64_t offset, std::uint64_t len, const std::function<void(MutableByteView)>& change) -> Result<void> {
                       auto page = file.write(offset, len, false, PagePriority::High);
                       if (!page) return unexpected(std::move(page).error());
                       change(page->bytes());
                       return {};
                     });
}

// Decides what is written where, while `edit` decides how a range is obtained. The callbacks refer
// to local buffers, so `edit` must run them before it returns. An error midway leaves the earlier
// ranges already edited.
Result<void> AllocatorSet::write_state(PageId region_index_page, const FileLayout& layout,
                                       const RangeEditor& edit) const {
  if (num_regions() != layout.num_regions()) {
    return assertion_failed("saving " + std::to_string(num_regions()) + " allocators for a layout of " +
                            std::to_string(layout.num_regions()) + " regions");
  }
  auto range = layout.page_range(region_index_page);
  if (!range) return unexpected(std::move(range).error());
  std::vector<uint8_t> bytes = free_index_.serialize();
  if (bytes.size() > range->len) {
    return assertion_failed("region free index of " + std::to_string(bytes.size()) + " bytes does not fit page " +
                            region_index_page.to_string());
  }
  NESK_TRY(edit(range->offset, range->len, [&](MutableByteView page) { std::memcpy(page.data(), bytes.data(), bytes.size()); }));

  const uint64_t header_len = layout.region_header_bytes();
  for (uint32_t i = 0; i < num_regions(); ++i) {
    // The buffer is reused for every region and must be emptied, or the previous region's state
    // would be written in front of this one.
    bytes.clear();
    region_allocators_[i].serialize_to(bytes);
    if (kRegionHeaderPrefix + bytes.size() > header_len) {
      return assertion_failed("allocator state of " + std::to_string(bytes.size()) +
                              " bytes does not fit a region header of " + std::to_string(header_len));
    }
    // The length goes into bytes 4 to 7 and the state starts at byte 8, so a state of 100 bytes
    // ends at byte 107. What follows it is left as it was; load reads only the recorded length.
    NESK_TRY(edit(layout.region_offset(i), header_len, [&](MutableByteView header) {
      header[0] = kRegionHeaderVersion;
      store_u32(header.data() + 4, static_cast<uint32_t>(bytes.size()));
      std::memcpy(header.data() + kRegionHeaderPrefix, bytes.data(), bytes.size());
    }));
  }
  return {};
}

// Builds a separate set and returns it only when the region headers, the index and the layout
// agree, so a failure leaves nothing half loaded.
Result<AllocatorSet> AllocatorSet::load(const FileLayout& layout, PageId region_index_page, CachedFile& file) {
  auto range = layout.page_range(region_index_page);
  if (!range) return corrupted("region free index page " + region_index_page.to_string() + " outside the file");
  auto index_bytes = file.read_uncached(range->offset, range->len);
  if (!index_bytes) return unexpected(std::move(index_bytes).error());

  AllocatorSet set;
  const uint64_t header_len = layout.region_header_bytes();
  for (uint32_t i = 0; i < layout.num_regions(); ++i) {
    auto damaged = [i](const std::string& what) { return corrupted("region " + std::to_string(i) + ": " + what); };
    auto header = file.read_uncached(layout.region_offset(i), header_len);
    if (!header) return unexpected(std::move(header).error());
    ByteView bytes = header->bytes();
    if (bytes.size() < kRegionHeaderPrefix) return damaged("region header too short");
    if (bytes[0] != kRegionHeaderVersion) return damaged("region header version " + std::to_string(bytes[0]));
    const uint32_t state_len = load_u32(bytes.data() + 4);
    if (state_len < 8 || state_len > bytes.size() - kRegionHeaderPrefix) {
      return damaged("allocator state of " + std::to_string(state_len) + " bytes");
    }
    auto allocator = RegionAllocator::deserialize(bytes.subspan(kRegionHeaderPrefix, state_len));
    if (!allocator) return unexpected(in_region(i, std::move(allocator).error()));
    // The capacity is that of a full region, also for a shorter last one, whose actual length is
    // checked next.
    if (allocator->capacity() != layout.region_max_data_pages()) {
      return damaged("allocator capacity " + std::to_string(allocator->capacity()) + " instead of " +
                     std::to_string(layout.region_max_data_pages()));
    }
    if (allocator->len() != layout.region_layout(i).num_pages) {
      return damaged("allocator of " + std::to_string(allocator->len()) + " pages in a region of " +
                     std::to_string(layout.region_layout(i).num_pages));
    }
    set.region_allocators_.push_back(std::move(allocator).value());
  }

  auto index = RegionFreeIndex::deserialize(index_bytes->bytes());
  if (!index) return unexpected(std::move(index).error());
  // Stricter than deserialize, which accepts fewer orders: allocate admits orders up to the
  // largest, and find_region would fail on one without a bitmap.
  if (index->num_orders() != RegionFreeIndex::kNumOrders) {
    return corrupted("region free index of " + std::to_string(index->num_orders()) + " orders");
  }
  // A larger capacity is normal, since growth rounds up and shrinking the file never reduces it.
  if (index->capacity() < set.num_regions()) {
    return corrupted("region free index of " + std::to_string(index->capacity()) + " regions for " +
                     std::to_string(set.num_regions()));
  }
  // A search must never name a region the file does not have.
  for (uint8_t k = 0; k < index->num_orders(); ++k) {
    // With 70 regions and a capacity of 128, bits 70 to 127 must all be set.
    const FlatBitmap& leaf = index->order_tracker(k).leaf();
    for (uint32_t r = set.num_regions(); r < leaf.len(); ++r) {
      if (!leaf.get(r)) return corrupted("region free index names region " + std::to_string(r));
    }
  }
  set.free_index_ = std::move(index).value();
  // Saving writes the index into this page: it must not be free for anything else.
  if (!set.is_claimed(region_index_page)) {
    return corrupted("region free index page " + region_index_page.to_string() + " is not allocated");
  }
  return set;
}

Result<AllocatorSet> AllocatorSet::load(const FileHeader& header, CachedFile& file) {
  return load(header.layout(), header.region_index_page, file);
}

}  // namespace nesk
