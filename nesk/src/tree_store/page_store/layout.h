// Where regions and pages sit in an engine file. The file starts with one super-header
// page (the 320-byte file header at its start); behind it come regions, each a run of
// region header pages (the region's allocator state) followed by its data pages.
#pragma once

#include <cstdint>
#include <optional>

#include "error.h"
#include "types.h"

namespace nesk {

// A full region never holds more data pages than a PageId index can name.
inline constexpr std::uint32_t kMaxRegionDataPages = 1u << 20;
// Nor can a file have more regions than a PageId region can name.
inline constexpr std::uint32_t kMaxRegions = 1u << 20;
// The largest order any allocator hands out.
inline constexpr std::uint8_t kMaxAllocatorOrder = 20;
// Page sizes the engine accepts: powers of two in this range (the header must fit the
// first page, and every offset computation stays far from overflow).
inline constexpr std::uint32_t kMinPageSize = 512;
inline constexpr std::uint32_t kMaxPageSize = 1u << 16;

bool is_valid_page_size(std::uint32_t page_size) noexcept;

// ---- Serialized lengths of the allocator structures ----

// A flat bitmap of `bits` bits: u32 length, then ceil(bits / 64) u64 words.
std::uint64_t flat_bitmap_serialized_len(std::uint64_t bits) noexcept;
// A summary bitmap: u32 level count, u32 end offset per level, then each level as a flat
// bitmap; levels of ceil(n / 64) bits are added above the leaf until one has <= 64 bits.
std::uint64_t summary_bitmap_serialized_len(std::uint64_t bits) noexcept;
// min(floor(log2 capacity), 20); capacity must be at least 1.
std::uint8_t region_allocator_max_order(std::uint32_t capacity) noexcept;
// Bytes of the serialized state of a region allocator of this capacity (the length
// depends only on the capacity): 529,312 for 2^20 pages.
std::uint64_t region_allocator_state_len(std::uint32_t capacity) noexcept;
// Bytes of a serialized region free index with `orders` order bitmaps of `capacity` bits.
std::uint64_t region_free_index_serialized_len(std::uint32_t capacity, std::uint32_t orders) noexcept;
// Pages of a region header: room for the version, the state length and the allocator
// state of a full region. page_size >= 1 and 1 <= region_max_data_pages <= 2^20.
std::uint32_t region_header_pages(std::uint32_t page_size, std::uint32_t region_max_data_pages) noexcept;

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Byte range of a page, given the file's page size, region stride and region header size.
// No range check; FileLayout::page_range checks.
inline ByteRange page_byte_range(PageId page, std::uint32_t page_size, std::uint64_t region_bytes,
                                 std::uint64_t region_header_bytes) noexcept {
  std::uint64_t len = std::uint64_t{page_size} << page.order;
  std::uint64_t start = page_size + std::uint64_t{page.region} * region_bytes + region_header_bytes +
                        std::uint64_t{page.index} * len;
  return ByteRange{start, len};
}

// ---- Regions ----

struct RegionLayout {
  std::uint32_t num_pages = 0;  // data pages; never 0
  std::uint32_t header_pages = 0;
  std::uint32_t page_size = 0;

  std::uint64_t len() const noexcept {
    return (std::uint64_t{header_pages} + num_pages) * page_size;
  }
  std::uint64_t usable_bytes() const noexcept { return std::uint64_t{num_pages} * page_size; }
  std::uint64_t data_section_offset() const noexcept {
    return std::uint64_t{header_pages} * page_size;
  }

  friend bool operator==(const RegionLayout&, const RegionLayout&) = default;
};

// ---- The whole file ----

class FileLayout {
 public:
  // Unchecked: the parts must describe at least one region with the full region's header
  // pages and page size in the trailing one. Layouts from untrusted bytes go through
  // `checked` first.
  FileLayout(RegionLayout full_region, std::uint32_t num_full_regions,
             std::optional<RegionLayout> trailing_region) noexcept
      : full_(full_region), num_full_(num_full_regions), trailing_(trailing_region) {}

  // Validates the parts (region limits, header pages, page counts, total length without
  // overflow) and reports a violation as Corrupted.
  static Result<FileLayout> checked(RegionLayout full_region, std::uint32_t num_full_regions,
                                    std::uint32_t trailing_pages);

  // The smallest layout with at least `desired` usable bytes.
  static Result<FileLayout> for_usable_bytes(std::uint64_t desired, std::uint32_t region_max_data_pages,
                                             std::uint32_t page_size);
  // The layout an existing file of `file_len` bytes holds; a tail too short for one header
  // plus one data page is left out.
  static Result<FileLayout> from_file_length(std::uint64_t file_len, std::uint32_t header_pages,
                                             std::uint32_t region_max_data_pages,
                                             std::uint32_t page_size);

  const RegionLayout& full_region_layout() const noexcept { return full_; }
  std::uint32_t num_full_regions() const noexcept { return num_full_; }
  const std::optional<RegionLayout>& trailing_region() const noexcept { return trailing_; }
  std::uint32_t trailing_pages() const noexcept { return trailing_ ? trailing_->num_pages : 0; }

  std::uint32_t page_size() const noexcept { return full_.page_size; }
  std::uint32_t region_max_data_pages() const noexcept { return full_.num_pages; }
  std::uint32_t num_regions() const noexcept { return num_full_ + (trailing_ ? 1 : 0); }
  // Stride between region starts.
  std::uint64_t region_bytes() const noexcept { return full_.len(); }
  std::uint64_t region_header_bytes() const noexcept { return full_.data_section_offset(); }
  std::uint64_t region_offset(std::uint32_t region) const noexcept {
    return std::uint64_t{full_.page_size} + std::uint64_t{region} * region_bytes();
  }
  // region < num_regions()
  const RegionLayout& region_layout(std::uint32_t region) const noexcept {
    return (trailing_ && region == num_full_) ? *trailing_ : full_;
  }
  std::uint64_t len() const noexcept;
  std::uint64_t usable_bytes() const noexcept;

  // Takes n data pages off the end (shrinking).
  Result<void> drop_trailing_pages(std::uint32_t n);

  // Byte range of a page after checking that it lies inside this layout: region below
  // num_regions, order at most the allocators' largest, block inside the region's pages.
  Result<ByteRange> page_range(PageId page) const;
  bool contains(PageId page) const noexcept;

  friend bool operator==(const FileLayout&, const FileLayout&) = default;

 private:
  RegionLayout full_;
  std::uint32_t num_full_;
  std::optional<RegionLayout> trailing_;
};

}  // namespace nesk
