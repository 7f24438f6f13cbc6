#include "tree_store/page_store/region.h"

#include <algorithm>
#include <bit>
#include <string>

namespace nesk {

// ---- RegionFreeIndex ----

RegionFreeIndex::RegionFreeIndex(uint32_t capacity, uint32_t num_orders) {
  num_orders = std::clamp<uint32_t>(num_orders, 1, kNumOrders);
  order_trackers_.assign(num_orders, SummaryBitmap(std::max<uint32_t>(capacity, 1)));
}

Result<std::optional<uint32_t>> RegionFreeIndex::find_region(uint8_t order) const {
  if (order >= num_orders()) return assertion_failed("search for a region with a block of order " + std::to_string(order));
  return order_trackers_[order].first_clear();
}

Result<void> RegionFreeIndex::mark_exhausted(uint8_t order, uint32_t region) {
  if (order >= num_orders()) return assertion_failed("region " + std::to_string(region) + " exhausted at order " + std::to_string(order));
  // Beyond the capacity a region already counts as exhausted.
  for (size_t k = order; k < order_trackers_.size(); ++k) order_trackers_[k].set(region);
  return {};
}

Result<void> RegionFreeIndex::mark_available(uint8_t order, uint32_t region) {
  if (order >= num_orders()) return assertion_failed("region " + std::to_string(region) + " available at order " + std::to_string(order));
  if (region >= kMaxRegions) return assertion_failed("region " + std::to_string(region) + " beyond the last one");
  grow_to_hold(region);
  for (size_t k = 0; k <= order; ++k) order_trackers_[k].clear(region);
  return {};
}

bool RegionFreeIndex::may_have(uint8_t order, uint32_t region) const {
  return order < num_orders() && !order_trackers_[order].get(region);
}

void RegionFreeIndex::grow_to_hold(uint32_t region) {
  uint32_t old_capacity = capacity();
  if (region < old_capacity) return;
  uint64_t capacity = old_capacity;
  while (region >= capacity) capacity = (2 * capacity + 63) / 64 * 64;
  for (SummaryBitmap& tracker : order_trackers_) {
    SummaryBitmap grown(static_cast<uint32_t>(capacity));
    const FlatBitmap& leaf = tracker.leaf();
    for (size_t w = 0; w < leaf.num_words(); ++w) {
      for (uint64_t bits = ~leaf.word(w); bits != 0; bits &= bits - 1) {
        grown.clear(static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bits))));
      }
    }
    tracker = std::move(grown);
  }
}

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

Result<RegionFreeIndex> RegionFreeIndex::deserialize(ByteView bytes) {
  auto damaged = [](const std::string& what) { return corrupted("region free index: " + what); };
  if (bytes.size() < 8) return damaged("only " + std::to_string(bytes.size()) + " bytes");
  uint32_t count = load_u32(bytes.data());
  uint32_t item_len = load_u32(bytes.data() + 4);
  if (count == 0 || count > kNumOrders) return damaged(std::to_string(count) + " order bitmaps");
  if (uint64_t{count} * item_len > bytes.size() - 8) {
    return damaged(std::to_string(count) + " order bitmaps of " + std::to_string(item_len) + " bytes do not fit in " +
                   std::to_string(bytes.size()) + " bytes");
  }
  std::vector<SummaryBitmap> trackers;
  for (uint32_t k = 0; k < count; ++k) {
    auto tracker = SummaryBitmap::deserialize(bytes.subspan(8 + size_t{k} * item_len, item_len));
    if (!tracker) return unexpected(std::move(tracker).error());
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
Result<void> in_region(uint32_t region, Result<void> result) {
  if (result) return result;
  const auto* damage = result.error().get_if<PageStoreError::Corrupted>();
  if (!damage) return result;
  return corrupted("region " + std::to_string(region) + ": " + damage->message);
}

}  // namespace

Result<void> AllocatorSet::add_region(uint32_t num_pages, uint32_t capacity) {
  auto allocator = RegionAllocator::create(num_pages, capacity);
  if (!allocator) return unexpected(std::move(allocator).error());
  uint32_t region = num_regions();
  free_index_.grow_to_hold(region);
  if (auto order = allocator->largest_free_order()) NESK_TRY(free_index_.mark_available(*order, region));
  region_allocators_.push_back(std::move(allocator).value());
  return {};
}

Result<AllocatorSet> AllocatorSet::create(const FileLayout& layout) {
  AllocatorSet set;
  for (uint32_t i = 0; i < layout.num_regions(); ++i) {
    NESK_TRY(set.add_region(layout.region_layout(i).num_pages, layout.region_max_data_pages()));
  }
  return set;
}

Result<void> AllocatorSet::fit_to(const FileLayout& layout) {
  const uint32_t regions = layout.num_regions();
  if (regions == 0) return assertion_failed("layout without regions");
  const uint32_t last_pages = layout.region_layout(regions - 1).num_pages;
  bool shrink;
  if (regions != num_regions()) {
    shrink = regions < num_regions();
  } else if (last_pages == region_allocators_.back().len()) {
    return {};
  } else {
    shrink = last_pages < region_allocators_.back().len();
  }

  if (shrink) {
    for (uint32_t r = regions; r < num_regions(); ++r) NESK_TRY(free_index_.mark_exhausted(0, r));
    region_allocators_.erase(region_allocators_.begin() + regions, region_allocators_.end());
    if (region_allocators_.back().len() > last_pages) NESK_TRY(region_allocators_.back().resize(last_pages));
    return {};
  }

  for (uint32_t i = 0; i < regions; ++i) {
    const uint32_t pages = layout.region_layout(i).num_pages;
    if (i >= num_regions()) {
      NESK_TRY(add_region(pages, layout.region_max_data_pages()));
      continue;
    }
    RegionAllocator& allocator = region_allocators_[i];
    if (allocator.len() > pages) {
      return assertion_failed("region " + std::to_string(i) + " of " + std::to_string(allocator.len()) +
                              " pages cannot shrink to " + std::to_string(pages) + " while the file grows");
    }
    if (allocator.len() != pages) {
      NESK_TRY(allocator.resize(pages));
      if (auto order = allocator.largest_free_order()) NESK_TRY(free_index_.mark_available(*order, i));
    }
  }
  return {};
}

Result<std::optional<PageId>> AllocatorSet::allocate(uint8_t order) {
  if (order > RegionAllocator::kMaxOrder) {
    return assertion_failed("allocation of order " + std::to_string(order) + " beyond the largest order " +
                            std::to_string(RegionAllocator::kMaxOrder));
  }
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

Result<void> AllocatorSet::release(PageId page) {
  if (page.region >= num_regions()) return corrupted("release of page " + page.to_string() + " outside the file");
  NESK_TRY(in_region(page.region, region_allocators_[page.region].release(page.index, page.order)));
  return free_index_.mark_available(page.order, page.region);
}

Result<void> AllocatorSet::claim(PageId page) {
  if (page.region >= num_regions()) return corrupted("page " + page.to_string() + " outside the file");
  return in_region(page.region, region_allocators_[page.region].claim(page.index, page.order));
}

bool AllocatorSet::is_claimed(PageId page) const {
  return page.region < num_regions() && region_allocators_[page.region].is_claimed(page.index, page.order);
}

}  // namespace nesk
