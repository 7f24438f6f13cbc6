// The sizes of the serialized allocator state, free index and region headers, and the file
// layouts built from them: for a new file, a file length or a number of usable bytes.
#include "tree_store/page_store/layout.h"

#include <bit>
#include <string>

namespace nesk {

namespace {

// Adds up serialized sizes from the bottom: flat bitmaps make up summary bitmaps, both make up the
// allocator state, and region_header_pages rounds that state up to whole pages. The page count
// shapes every FileLayout, so altering a length formula changes which stored headers
// FileLayout::checked accepts. Layouts come from stored counts (checked), a wanted capacity
// (for_usable_bytes) or a file's length (from_file_length), and a layout must have at least one
// region. The rounding division here needs a nonzero divisor and cannot overflow as adding b - 1
// first could; 130 over 64 gives 3.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0); }

// a * b, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  // The compiler builtin returns true when the product was truncated, in which case r must not be
  // used.
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

}  // namespace

bool is_valid_page_size(std::uint32_t page_size) noexcept {
  // The single-bit test admits powers of two alone, so 6000 is refused even when it lies between
  // the limits.
  return page_size >= kMinPageSize && page_size <= kMaxPageSize && std::has_single_bit(page_size);
}

// ---- Serialized lengths ----

std::uint64_t flat_bitmap_serialized_len(std::uint64_t bits) noexcept {
  // Four bytes plus whole 64-bit words: 64 bits take 12 bytes, 65 take 20, and 0 take 4.
  return 4 + 8 * ceil_div(bits, 64);
}

std::uint64_t summary_bitmap_serialized_len(std::uint64_t bits) noexcept {
  std::uint64_t levels_len = flat_bitmap_serialized_len(bits);
  std::uint64_t height = 1;
  // Each further level has one bit per 64-bit word of the level below, until a level fits in one
  // word. For 130 bits the levels are 130 and 3 bits, 28 + 12 bytes; with height 2 the result is 4
  // + 8 + 40 = 52.
  while (bits > 64) {
    bits = ceil_div(bits, 64);
    levels_len += flat_bitmap_serialized_len(bits);
    ++height;
  }
  return 4 + 4 * height + levels_len;
}

std::uint8_t region_allocator_max_order(std::uint32_t capacity) noexcept {
  // Zero has no logarithm: countl_zero would give 32, and 31 - 32 would wrap to 255 in the cast.
  if (capacity == 0) return 0;
  // This is the logarithm rounded down, so a block of the highest order still fits: 1000 has 22
  // leading zero bits and gives 9, as 512 <= 1000 < 1024.
  auto log2 = static_cast<std::uint8_t>(31 - std::countl_zero(capacity));
  return log2 < kMaxAllocatorOrder ? log2 : kMaxAllocatorOrder;
}

std::uint64_t region_allocator_state_len(std::uint32_t capacity) noexcept {
  std::uint8_t max_order = region_allocator_max_order(capacity);
  std::uint64_t orders = std::uint64_t{max_order} + 1;
  std::uint64_t len = 8 + 8 * orders;
  for (std::uint8_t k = 0; k <= max_order; ++k) {
    // Order k has one bit per whole block of 2^k pages; pages left over at the end have no bit at
    // that order. With capacity 3 and a highest order of 1, the orders have 3 and 1 bits, each
    // costing 20 + 12 bytes, so the total is 24 + 64 = 88.
    std::uint64_t bits = capacity >> k;
    len += summary_bitmap_serialized_len(bits) + flat_bitmap_serialized_len(bits);
  }
  return len;
}

std::uint64_t region_free_index_serialized_len(std::uint32_t capacity, std::uint32_t orders) noexcept {
  // Unlike the allocator state, the bitmaps here have the same size at each order. Capacity 100
  // with 2 orders gives 8 + 2 * 44 = 96.
  return 8 + std::uint64_t{orders} * summary_bitmap_serialized_len(capacity);
}

std::uint32_t region_header_pages(std::uint32_t page_size, std::uint32_t region_max_data_pages) noexcept {
  // Guards the division below, which would otherwise divide by zero.
  if (page_size == 0) return 0;
  return static_cast<std::uint32_t>(
      ceil_div(8 + region_allocator_state_len(region_max_data_pages), page_size));
}

// ---- FileLayout ----

Result<FileLayout> FileLayout::checked(RegionLayout full, std::uint32_t num_full,
                                       std::uint32_t trailing_pages) {
  if (!is_valid_page_size(full.page_size)) {
    return corrupted("invalid page size " + std::to_string(full.page_size));
  }
  if (full.num_pages < 1 || full.num_pages > kMaxRegionDataPages) {
    return corrupted("invalid region size of " + std::to_string(full.num_pages) + " data pages");
  }
  std::uint32_t expected_header_pages = region_header_pages(full.page_size, full.num_pages);
  if (full.header_pages != expected_header_pages) {
    return corrupted("invalid region header size of " + std::to_string(full.header_pages) +
                     " pages, expected " + std::to_string(expected_header_pages));
  }
  if (trailing_pages > full.num_pages) {
    return corrupted("trailing region of " + std::to_string(trailing_pages) +
                     " pages is larger than a full region");
  }
  // Widened before adding, so that the largest 32-bit num_full plus a trailing region cannot wrap
  // to 0 and be misjudged. Requiring one region also protects len(), which subtracts 1 from the
  // count.
  std::uint64_t regions = std::uint64_t{num_full} + (trailing_pages ? 1 : 0);
  if (regions < 1 || regions > kMaxRegions) {
    return corrupted("invalid number of regions " + std::to_string(regions));
  }
  // With the limits above every length fits easily; check anyway so that a change of a
  // limit cannot silently overflow.
  auto total = mul(num_full, full.len());
  if (total) total = add(*total, full.page_size);
  if (total && trailing_pages) {
    total = add(*total, (std::uint64_t{full.header_pages} + trailing_pages) * full.page_size);
  }
  if (!total) return corrupted("file layout length overflows");

  std::optional<RegionLayout> trailing;
  if (trailing_pages) trailing = RegionLayout{trailing_pages, full.header_pages, full.page_size};
  return FileLayout(full, num_full, trailing);
}

Result<FileLayout> FileLayout::for_usable_bytes(std::uint64_t desired, std::uint32_t max_pages,
                                                std::uint32_t page_size) {
  if (!is_valid_page_size(page_size) || max_pages < 1 || max_pages > kMaxRegionDataPages) {
    return assertion_failed("layout parameters out of range");
  }
  // Asking for nothing still yields one data page, since a layout without a region is not allowed.
  if (desired == 0) desired = 1;
  RegionLayout full{max_pages, region_header_pages(page_size, max_pages), page_size};
  std::uint64_t capacity = full.usable_bytes();
  std::uint64_t num_full = 0;
  std::uint64_t trailing_pages = 0;
  // A request that fits one region becomes a trailing region, even at exactly full capacity.
  // Beyond that, if a full region offers 409,600 bytes in 4096-byte pages, 1,000,000 bytes give 2
  // full regions and a rest of 180,800, which rounds up to 45 trailing pages.
  if (capacity >= desired) {
    trailing_pages = ceil_div(desired, page_size);
  } else {
    num_full = desired / capacity;
    trailing_pages = ceil_div(desired % capacity, page_size);
  }
  // Tested in 64 bits before num_full is narrowed to 32, where a huge request could otherwise pass
  // as a small one.
  if (num_full + (trailing_pages ? 1 : 0) > kMaxRegions) {
    return unexpected(PageStoreError(IoError::custom(
        IoErrorKind::FileTooLarge, "the database file would exceed the largest possible layout")));
  }
  std::optional<RegionLayout> trailing;
  if (trailing_pages) {
    trailing = RegionLayout{static_cast<std::uint32_t>(trailing_pages), full.header_pages, page_size};
  }
  return FileLayout(full, static_cast<std::uint32_t>(num_full), trailing);
}

Result<FileLayout> FileLayout::from_file_length(std::uint64_t file_len, std::uint32_t header_pages,
                                                std::uint32_t max_pages, std::uint32_t page_size) {
  if (!is_valid_page_size(page_size) || max_pages < 1 || max_pages > kMaxRegionDataPages) {
    return assertion_failed("layout parameters out of range");
  }
  RegionLayout full{max_pages, header_pages, page_size};
  std::uint64_t region_bytes = full.len();
  // Without this test the unsigned subtraction below would wrap for a shorter file.
  if (file_len < page_size) return corrupted("file is shorter than its header page");
  std::uint64_t rest = file_len - page_size;
  std::uint64_t num_full = rest / region_bytes;
  std::uint64_t tail = rest % region_bytes;
  std::uint64_t trailing_pages = 0;
  // A tail counts as a region only if it holds the header pages and one data page; a smaller tail
  // is ignored, and so is a partial last page. With 1 header page, a tail of 3 pages and 10 bytes
  // gives 2 trailing pages, while a tail of 1 page gives none.
  if (tail >= (std::uint64_t{header_pages} + 1) * page_size) {
    trailing_pages = (tail - std::uint64_t{header_pages} * page_size) / page_size;
  }
  std::uint64_t regions = num_full + (trailing_pages ? 1 : 0);
  if (regions == 0) return corrupted("file is too short to hold a region");
  if (regions > kMaxRegions) return corrupted("file holds more regions than a database can have");
  std::optional<RegionLayout> trailing;
  if (trailing_pages) {
    trailing = RegionLayout{static_cast<std::uint32_t>(trailing_pages), header_pages, page_size};
  }
  return FileLayout(full, static_cast<std::uint32_t>(num_full), trailing);
}

std::uint64_t FileLayout::len() const noexcept {
  // The end of the last region is the end of the file, so the leading header page is counted
  // through region_offset.
  std::uint32_t last = num_regions() - 1;
  return region_offset(last) + region_layout(last).len();
}

std::uint64_t FileLayout::usable_bytes() const noexcept {
  std::uint64_t bytes = std::uint64_t{num_full_} * full_.usable_bytes();
  if (trailing_) bytes += trailing_->usable_bytes();
  return bytes;
}

Result<void> FileLayout::drop_trailing_pages(std::uint32_t n) {
  if (trailing_) {
    if (n > trailing_->num_pages) return assertion_failed("dropping more pages than the trailing region has");
    if (n == trailing_->num_pages && num_full_ == 0) return assertion_failed("dropping the only region");
    trailing_->num_pages -= n;
    // A trailing region of 0 pages must not remain, because the presence of trailing_ is what
    // marks the region as existing.
    if (trailing_->num_pages == 0) trailing_.reset();
    return {};
  }
  if (n > full_.num_pages || num_full_ == 0) return assertion_failed("dropping more pages than the last region has");
  if (n == full_.num_pages && num_full_ == 1) return assertion_failed("dropping the only region");
  // The last full region turns into a trailing one with what is left. Dropping 30 pages from 3
  // full regions of 100 leaves 2 full and a trailing region of 70; dropping 100 leaves just the 2.
  --num_full_;
  if (n < full_.num_pages) trailing_ = RegionLayout{full_.num_pages - n, full_.header_pages, full_.page_size};
  return {};
}

bool FileLayout::contains(PageId page) const noexcept {
  if (page.region >= num_regions()) return false;
  // Bounding the order also keeps the shift below defined and within 64 bits. The limit comes from
  // the full region's size; for a trailing region the end test does the rest.
  if (page.order > region_allocator_max_order(full_.num_pages)) return false;
  // The end is exclusive and in order-0 pages: index 3 at order 2 covers pages 12 to 15, so end is
  // 16 and the region needs at least 16 pages.
  std::uint64_t end = (std::uint64_t{page.index} + 1) << page.order;
  return end <= region_layout(page.region).num_pages;
}

Result<ByteRange> FileLayout::page_range(PageId page) const {
  // Page numbers can come from file contents, so one outside the layout is reported as corruption
  // before a byte range is computed from it.
  if (!contains(page)) return corrupted("page " + page.to_string() + " lies outside the file");
  return page_byte_range(page, full_.page_size, region_bytes(), region_header_bytes());
}

}  // namespace nesk
