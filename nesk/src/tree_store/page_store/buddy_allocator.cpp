// One region's buddy allocator: allocation by splitting, release by merging with free
// buddies, claims during repair, resizing, and its serialized state.
#include "tree_store/page_store/buddy_allocator.h"

#include <bit>
#include <string>

namespace nesk {

namespace {

// Index and order together name the pages: "block 5/2" is pages 20 to 23.
std::string block_text(uint32_t index, uint8_t order) {
  return "block " + std::to_string(index) + "/" + std::to_string(order);
}

}  // namespace

Result<RegionAllocator> RegionAllocator::create(uint32_t num_pages, uint32_t capacity) {
  if (capacity == 0 || capacity > kMaxCapacity) {
    return assertion_failed("region capacity " + std::to_string(capacity) + " out of range");
  }
  if (num_pages > capacity) {
    return assertion_failed("region of " + std::to_string(num_pages) + " pages exceeds its capacity " +
                            std::to_string(capacity));
  }
  RegionAllocator a;
  a.max_order_ = region_allocator_max_order(capacity);
  a.len_ = num_pages;
  for (uint8_t k = 0; k <= a.max_order_; ++k) {
    // A new summary bitmap has every bit set, so nothing is free until the carving below. The
    // shift rounds down, so pages past the last whole block of an order appear only in the maps of
    // smaller orders.
    a.free_maps_.emplace_back(capacity >> k);
    a.allocated_maps_.push_back(FlatBitmap::all_clear(capacity >> k));
  }
  // Carve the pages into free blocks, largest first.
  uint64_t p = 0;
  // Every earlier block was at least as large as the current one, so p is a multiple of 2^k. With
  // 13 pages and a largest order of 3, this frees block 0 of order 3, block 2 of order 2 and block
  // 12 of order 0.
  for (int k = a.max_order_; k >= 0; --k) {
    while (p + (uint64_t{1} << k) <= num_pages) {
      a.free_maps_[k].clear(static_cast<uint32_t>(p >> k));
      p += uint64_t{1} << k;
    }
  }
  return a;
}

// Climbs one order at a time until some map has a free block, then halves it on the way back,
// keeping the lower half. If only pages 4 to 7 are free, as one block of order 2, a request for
// order 0 frees pages 6 and 7 as a pair, then page 5, and returns 4. Maps change only after a
// block was found, so failure leaves them as they were.
std::optional<uint32_t> RegionAllocator::take_lowest_free(uint8_t order) {
  if (order > max_order_) return std::nullopt;
  if (auto i = free_maps_[order].first_clear()) {
    free_maps_[order].set(*i);
    return i;
  }
  auto parent = take_lowest_free(order + 1);
  if (!parent) return std::nullopt;
  free_maps_[order].clear(2 * *parent + 1);  // the upper half stays free
  return 2 * *parent;
}

std::optional<uint32_t> RegionAllocator::allocate_block(uint8_t order) {
  auto index = take_lowest_free(order);
  // Only the map of the requested order records the allocation, which is how release can insist on
  // the same order.
  if (index) allocated_maps_[order].set(*index);
  return index;
}

// Takes block (index, order) out of the free set, splitting the free block that holds it.
// Changes nothing and returns false when no free block holds it.
bool RegionAllocator::take_free(uint32_t index, uint8_t order) {
  if (order > max_order_ || index >= free_maps_[order].len()) return false;
  if (!free_maps_[order].get(index)) {
    free_maps_[order].set(index);
    return true;
  }
  // The recursion removes the free ancestor first, then each return frees the half that was not
  // wanted. Taking page 5 out of free pages 0 to 7 leaves pages 0 to 3, 6 to 7 and 4 free, as
  // blocks of order 2, 1 and 0.
  if (!take_free(index / 2, order + 1)) return false;
  free_maps_[order].clear(index ^ 1);  // its buddy becomes free
  return true;
}

// Returns block (index, order) to the free set, merging it with free buddies.
void RegionAllocator::give_free(uint32_t index, uint8_t order) {
  while (order < max_order_) {
    uint32_t buddy = index ^ 1;
    if (free_maps_[order].get(buddy)) break;  // not free (or beyond the map)
    // The buddy leaves the map of its order because the merged block now stands for both halves.
    // Freeing page 4 while 5 and the pair 6 to 7 are free ends as block 1 of order 2.
    free_maps_[order].set(buddy);
    index /= 2;
    ++order;
  }
  free_maps_[order].clear(index);
}

bool RegionAllocator::is_claimed(uint32_t index, uint8_t order) const {
  return order <= max_order_ && allocated_maps_[order].get(index);
}

bool RegionAllocator::is_free(uint32_t index, uint8_t order) const {
  // An index beyond the map reads as set, hence as not free, so callers may probe without checking
  // the range.
  return order <= max_order_ && !free_maps_[order].get(index);
}

Result<void> RegionAllocator::claim(uint32_t index, uint8_t order) {
  if (order > max_order_) {
    return corrupted("claim of " + block_text(index, order) + " beyond the largest order " +
                     std::to_string(max_order_));
  }
  // An allocated block is never free, so take_free would refuse it too; testing first gives the
  // more exact message.
  if (is_claimed(index, order)) return corrupted("claim of " + block_text(index, order) + ", already allocated");
  if (!take_free(index, order)) return corrupted("claim of " + block_text(index, order) + ", which is not free");
  allocated_maps_[order].set(index);
  return {};
}

Result<void> RegionAllocator::release(uint32_t index, uint8_t order) {
  if (!is_claimed(index, order)) {
    return corrupted("release of " + block_text(index, order) + ", which is not allocated");
  }
  // With this bit cleared, a second release of the same block fails at the check above.
  allocated_maps_[order].clear(index);
  give_free(index, order);
  return {};
}

// Steps from free block to free block. The block holding p may start before `begin` or run past
// `end`; p jumps to the page after it. A page that no free block of any order holds ends the walk
// with false.
bool RegionAllocator::all_free(uint32_t begin, uint32_t end) const {
  uint64_t p = begin;
  while (p < end) {
    bool found = false;
    for (uint8_t k = 0; k <= max_order_ && !found; ++k) {
      uint32_t i = static_cast<uint32_t>(p >> k);
      if (is_free(i, k)) {
        p = (uint64_t{i} + 1) << k;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

Result<void> RegionAllocator::resize(uint32_t new_len) {
  if (new_len > capacity()) {
    return assertion_failed("resize of a region to " + std::to_string(new_len) + " pages beyond its capacity " +
                            std::to_string(capacity()));
  }
  const bool grow = new_len > len_;
  const uint64_t from = grow ? len_ : new_len;
  const uint64_t to = grow ? new_len : len_;
  // Tested before any map changes, so a refused shrink leaves the region as it was.
  if (!grow && !all_free(new_len, len_)) {
    return assertion_failed("shrinking a region to " + std::to_string(new_len) + " pages would drop pages in use");
  }
  // Cover [from, to) with aligned blocks: first the blocks that bring p to a larger
  // alignment, then the largest blocks that still fit.
  auto visit = [&](uint64_t p, uint8_t k) {
    uint32_t i = static_cast<uint32_t>(p >> k);
    if (grow) {
      // Merging may reach below the old end: new page 5 joins page 4 if that one is free.
      give_free(i, k);
    } else {
      // A free block that straddles the new end is split, and its part below the end stays free.
      // Shrinking 8 free pages to 6 takes block 3 of order 1 and leaves pages 0 to 3 and 4 to 5.
      take_free(i, k);  // cannot fail: every page of [from, to) is free
    }
  };
  uint64_t p = from;
  // Page 0 is aligned to every order and has no lowest set bit, so it goes straight to the second
  // loop. Growing from 5 to 16 pages with a largest order of 3 visits page 5, then pages 6 to 7,
  // stops at 8, and the second loop adds pages 8 to 15 as one block.
  while (p != 0) {
    uint8_t k = static_cast<uint8_t>(std::countr_zero(p));
    if (k >= max_order_ || p + (uint64_t{1} << k) > to) break;
    visit(p, k);
    p += uint64_t{1} << k;
  }
  for (int k = max_order_; k >= 0; --k) {
    while (p + (uint64_t{1} << k) <= to) {
      visit(p, static_cast<uint8_t>(k));
      p += uint64_t{1} << k;
    }
  }
  len_ = new_len;
  return {};
}

// Walks backwards from the last page, one free block at a time. With 13 pages all free it adds 1
// for page 12, 4 for pages 8 to 11 and 8 for pages 0 to 7.
uint32_t RegionAllocator::free_pages_at_end() const {
  if (len_ == 0) return 0;
  uint32_t q = len_ - 1;
  uint32_t total = 0;
  for (;;) {
    bool found = false;
    for (uint8_t k = 0; k <= max_order_; ++k) {
      if (is_free(q >> k, k)) {
        // The free block holding q ends at q: blocks are disjoint and none passes len.
        total += uint32_t{1} << k;
        // Here the block began at page 0, so nothing is left below it and the subtraction would
        // wrap around.
        if (q < (uint32_t{1} << k)) return total;
        q -= uint32_t{1} << k;
        found = true;
        break;
      }
    }
    if (!found) return total;
  }
}

std::optional<uint8_t> RegionAllocator::largest_free_order() const {
  for (int k = max_order_; k >= 0; --k) {
    if (free_maps_[k].any_clear()) return static_cast<uint8_t>(k);
  }
  return std::nullopt;
}

void RegionAllocator::serialize_to(std::vector<uint8_t>& out) const {
  out.reserve(out.size() + serialized_len());
  out.push_back(max_order_);
  // Padding that puts the length at offset 4; deserialize insists that these bytes are zero.
  out.insert(out.end(), 3, 0);
  append_u32(out, len_);
  // The fixed header takes 8 bytes, followed by two 4-byte offsets per order. A largest order of 3
  // makes the first bitmap start at byte 40.
  size_t end = 8 + 8 * (size_t{max_order_} + 1);
  for (const SummaryBitmap& m : free_maps_) {
    end += m.serialized_len();
    append_u32(out, static_cast<uint32_t>(end));
  }
  for (const FlatBitmap& m : allocated_maps_) {
    end += m.serialized_len();
    append_u32(out, static_cast<uint32_t>(end));
  }
  for (const SummaryBitmap& m : free_maps_) m.serialize_to(out);
  for (const FlatBitmap& m : allocated_maps_) m.serialize_to(out);
}

std::vector<uint8_t> RegionAllocator::serialize() const {
  std::vector<uint8_t> out;
  serialize_to(out);
  return out;
}

Result<RegionAllocator> RegionAllocator::deserialize(ByteView bytes) {
  auto damaged = [](const std::string& what) { return corrupted("region allocator state: " + what); };
  if (bytes.size() < 8) return damaged("only " + std::to_string(bytes.size()) + " bytes");
  RegionAllocator a;
  a.max_order_ = bytes[0];
  // Bounds the number of end offsets before any of them is read.
  if (a.max_order_ > kMaxOrder) return damaged("largest order " + std::to_string(a.max_order_));
  if (bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) return damaged("reserved bytes not zero");
  a.len_ = load_u32(bytes.data() + 4);
  const size_t orders = size_t{a.max_order_} + 1;
  size_t start = 8 + 8 * orders;
  if (bytes.size() < start) return damaged("too short for its end offsets");
  for (size_t item = 0; item < 2 * orders; ++item) {
    uint32_t end = load_u32(bytes.data() + 8 + 4 * item);
    if (end < start || end > bytes.size()) return damaged("end offset " + std::to_string(end) + " out of range");
    ByteView slice = bytes.subspan(start, end - start);
    if (item < orders) {
      auto m = SummaryBitmap::deserialize(slice);
      if (!m) return unexpected(std::move(m).error());
      a.free_maps_.push_back(std::move(m).value());
    } else {
      auto m = FlatBitmap::deserialize(slice);
      if (!m) return unexpected(std::move(m).error());
      a.allocated_maps_.push_back(std::move(m).value());
    }
    start = end;
  }
  if (start != bytes.size()) return damaged("trailing bytes");

  // At order 0 a block is one page, so the length of that map is the capacity.
  const uint32_t capacity = a.free_maps_[0].len();
  if (capacity == 0 || capacity > kMaxCapacity) return damaged("capacity " + std::to_string(capacity));
  if (a.max_order_ != region_allocator_max_order(capacity)) return damaged("largest order does not match the capacity");
  for (size_t k = 0; k < orders; ++k) {
    // check_consistency reads both maps of an order with the same word index, so their lengths
    // must agree before it runs.
    if (a.free_maps_[k].len() != capacity >> k || a.allocated_maps_[k].len() != capacity >> k) {
      return damaged("bitmap lengths do not match the capacity");
    }
  }
  if (a.len_ > capacity) return damaged(std::to_string(a.len_) + " pages beyond the capacity");
  NESK_TRY(a.check_consistency());
  return a;
}

Result<void> RegionAllocator::check_consistency() const {
  auto damaged = [](const std::string& what) { return corrupted("region allocator state: " + what); };
  FlatBitmap covered = FlatBitmap::all_clear(capacity());
  // Marks the block's pages as seen. Free and allocated blocks of all orders share one page map,
  // so an overlap shows up whichever kinds or orders are involved.
  auto cover = [&](uint32_t index, uint8_t order) -> Result<void> {
    uint32_t begin = index << order;
    uint32_t end = begin + (uint32_t{1} << order);
    if (end > len_) return damaged(block_text(index, order) + " passes the end of the region");
    if (covered.any_set(begin, end)) return damaged(block_text(index, order) + " overlaps another block");
    covered.set_range(begin, end);
    return {};
  };
  for (uint8_t k = 0; k <= max_order_; ++k) {
    const FlatBitmap& free_leaf = free_maps_[k].leaf();
    const FlatBitmap& allocated = allocated_maps_[k];
    for (size_t w = 0; w < free_leaf.num_words(); ++w) {
      // Unused bits are set in a free map (checked by its deserialize) and must be
      // clear in an allocated map.
      if (allocated.len() % 64 != 0 && w + 1 == allocated.num_words() &&
          (allocated.word(w) >> (allocated.len() % 64)) != 0) {
        return damaged("unused bits of an allocated map are set");
      }
      // Inverting turns free blocks into set bits and the unused bits into zeros. Each round
      // handles the lowest set bit, and bits & (bits - 1) removes it.
      for (uint64_t bits = ~free_leaf.word(w); bits != 0; bits &= bits - 1) {
        NESK_TRY(cover(static_cast<uint32_t>(w * 64 + std::countr_zero(bits)), k));
      }
      for (uint64_t bits = allocated.word(w); bits != 0; bits &= bits - 1) {
        NESK_TRY(cover(static_cast<uint32_t>(w * 64 + std::countr_zero(bits)), k));
      }
    }
  }
  // Every covered page lies below len_ and was counted once, so an equal count means that no page
  // was left out.
  if (covered.count_set() != len_) return damaged("pages neither free nor allocated");
  return {};
}

}  // namespace nesk
