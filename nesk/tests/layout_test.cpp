// Serialized lengths and file layouts: a new file, from usable bytes and from a file length,
// trailing pages dropped, and hostile parts refused.
#include "tree_store/page_store/layout.h"

#include <gtest/gtest.h>

namespace nesk {
namespace {

// Checks the arithmetic that places regions and pages in a file, with no file opened. A file is
// one leading page followed by regions, each made of header pages and then data pages; the last
// region may be shorter and is then called trailing. Layouts are made from wanted usable bytes,
// from a file length or from raw parts, and are then shrunk or asked for page offsets. Many tests
// use regions of 64 pages so that the boundaries between full and trailing regions come up with
// small numbers.
constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kRegion = 1u << 20;

TEST(SerializedLengths, AllocatorStateAndHeaderPages) {
  EXPECT_EQ(region_allocator_state_len(kRegion), 529312u);
  // 529312 bytes overflow 129 pages, which hold 528384, so the header takes 130.
  EXPECT_EQ(region_header_pages(kPage, kRegion), 130u);
  EXPECT_EQ(region_allocator_max_order(kRegion), 20);
  // The order is the largest power of two that fits: 512 <= 1000 < 1024 gives 9. It is capped at
  // 20, so doubling the region to 1u << 21 does not raise it.
  EXPECT_EQ(region_allocator_max_order(1000), 9);
  EXPECT_EQ(region_allocator_max_order(1u << 21), 20);
  EXPECT_EQ(summary_bitmap_serialized_len(1000), 156u);
  EXPECT_EQ(region_free_index_serialized_len(1000, 21), 3284u);
}

TEST(FileLayoutSizing, NewFileLayout) {
  auto layout = FileLayout::for_usable_bytes(1052672, kRegion, kPage);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->num_full_regions(), 0u);
  ASSERT_TRUE(layout->trailing_region());
  EXPECT_EQ(layout->trailing_region()->num_pages, 257u);
  EXPECT_EQ(layout->full_region_layout().header_pages, 130u);
  // One leading page, 130 header pages and 257 data pages make 388 pages, or 1589248 bytes.
  EXPECT_EQ(layout->len(), 1589248u);
  EXPECT_EQ(layout->num_regions(), 1u);
  EXPECT_EQ(layout->usable_bytes(), 257u * kPage);
}

TEST(FileLayoutSizing, ForUsableBytesTable) {
  constexpr std::uint32_t M = 64;
  const std::uint64_t cap = std::uint64_t{M} * kPage;
  struct Case {
    std::uint64_t desired;
    std::uint32_t full;
    std::uint32_t trailing;
  };
  // Sizes round up to whole pages. Exactly one region's worth stays a trailing region of 64 pages,
  // while twice that gives two full regions and no trailing one. One byte over a region costs a
  // second region with a single page.
  const Case cases[] = {
      {1, 0, 1}, {kPage, 0, 1}, {kPage + 1, 0, 2}, {cap, 0, M}, {cap + 1, 1, 1}, {2 * cap, 2, 0}, {3 * cap + 5 * kPage, 3, 5},
  };
  for (const auto& c : cases) {
    auto layout = FileLayout::for_usable_bytes(c.desired, M, kPage);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->num_full_regions(), c.full) << c.desired;
    EXPECT_EQ(layout->trailing_pages(), c.trailing) << c.desired;
    EXPECT_GE(layout->usable_bytes(), c.desired);
  }
}

TEST(FileLayoutSizing, FromFileLengthTable) {
  constexpr std::uint32_t M = 64;
  const std::uint32_t h = region_header_pages(kPage, M);
  const std::uint64_t region = (std::uint64_t{h} + M) * kPage;
  struct Case {
    std::uint64_t len;
    std::uint32_t full;
    std::uint32_t trailing;
  };
  // A trailing region counts once its header and at least one whole data page fit. Bytes beyond
  // the last whole page, such as the 17 here, are left out of the layout.
  const Case cases[] = {
      {kPage + region, 1, 0},
      {kPage + 2 * region, 2, 0},
      {kPage + 2 * region + h * kPage, 2, 0},             // header without a data page is ignored
      {kPage + 2 * region + (h + 1) * kPage - 1, 2, 0},  // nor a partial data page
      {kPage + 2 * region + (h + 1) * kPage, 2, 1},
      {kPage + 2 * region + (h + 3) * kPage + 17, 2, 3},
      {kPage + (h + 1) * kPage, 0, 1},
  };
  for (const auto& c : cases) {
    auto layout = FileLayout::from_file_length(c.len, h, M, kPage);
    ASSERT_TRUE(layout) << c.len;
    EXPECT_EQ(layout->num_full_regions(), c.full) << c.len;
    EXPECT_EQ(layout->trailing_pages(), c.trailing) << c.len;
    EXPECT_LE(layout->len(), c.len);
  }
  // With no full region to fall back on, a header without a data page leaves nothing usable, so no
  // layout results.
  EXPECT_FALSE(FileLayout::from_file_length(kPage + h * kPage, h, M, kPage));
  EXPECT_FALSE(FileLayout::from_file_length(100, h, M, kPage));
}

TEST(FileLayoutSizing, DropTrailingPages) {
  constexpr std::uint32_t M = 64;
  auto two_full = FileLayout::for_usable_bytes(2 * std::uint64_t{M} * kPage, M, kPage);
  ASSERT_TRUE(two_full);
  auto layout = *two_full;
  ASSERT_TRUE(layout.drop_trailing_pages(M));
  EXPECT_EQ(layout.num_full_regions(), 1u);
  EXPECT_FALSE(layout.trailing_region());

  layout = *two_full;
  // Taking 10 pages from a full last region turns it into a trailing one of 54. Dropping those 54
  // as well removes the region altogether.
  ASSERT_TRUE(layout.drop_trailing_pages(10));
  EXPECT_EQ(layout.num_full_regions(), 1u);
  EXPECT_EQ(layout.trailing_pages(), M - 10);
  ASSERT_TRUE(layout.drop_trailing_pages(M - 10));
  EXPECT_EQ(layout.num_regions(), 1u);
  EXPECT_FALSE(layout.drop_trailing_pages(M));  // the only region stays
  auto small = FileLayout::for_usable_bytes(5 * kPage, M, kPage);
  // Asking for 6 pages when the region has 5 is refused.
  EXPECT_FALSE(small->drop_trailing_pages(6));
}

TEST(FileLayoutSizing, PageRangesAreChecked) {
  constexpr std::uint32_t M = 64;
  auto layout = FileLayout::for_usable_bytes(std::uint64_t{M} * kPage + 10 * kPage, M, kPage);
  ASSERT_TRUE(layout);
  const std::uint64_t h = layout->full_region_layout().header_pages;
  auto r = layout->page_range(PageId{1, 3, 1});
  ASSERT_TRUE(r);
  // The index counts blocks of the page's own order: index 3 at order 1 starts at data page 6 and
  // spans two pages. Before it lie the leading page, all of region 0 and the header of region 1.
  EXPECT_EQ(r->offset, kPage + layout->region_bytes() + h * kPage + 3 * 2 * kPage);
  EXPECT_EQ(r->len, 2u * kPage);
  EXPECT_EQ(r->offset % kPage, 0u);
  // Region 1 has 10 data pages, so index 5 at order 1 would cover pages 10 and 11 and fails. Order
  // 7 would need 128 pages where region 0 has 64; order 6 just fits.
  const PageId outside[] = {{2, 0, 0}, {1, 10, 0}, {1, 5, 1}, {0, 0, 7}, {0, 64, 0}};
  for (PageId p : outside) EXPECT_FALSE(layout->page_range(p)) << p.to_string();
  EXPECT_TRUE(layout->page_range(PageId{0, 0, 6}));
  EXPECT_TRUE(layout->page_range(PageId{1, 9, 0}));
}

TEST(FileLayoutSizing, CheckedRejectsHostileParts) {
  RegionLayout good{kRegion, 130, kPage};
  EXPECT_TRUE(FileLayout::checked(good, 0, 257));
  struct Case {
    RegionLayout full;
    std::uint32_t num_full;
    std::uint32_t trailing;
  };
  // Each row breaks one rule: a page size of zero or not a power of two, a region size out of
  // bounds, header pages that do not match the region size, no region at all, too many trailing
  // pages, or more than kMaxRegions regions once the trailing one is counted.
  const Case bad[] = {
      {{kRegion, 130, 0}, 1, 0},          {{kRegion, 130, 4095}, 1, 0},
      {{0, 130, kPage}, 1, 0},            {{kRegion + 1, 130, kPage}, 1, 0},
      {{kRegion, 129, kPage}, 1, 0},      {good, 0, 0},
      {good, 1, kRegion + 1},             {good, kMaxRegions, 1},
      {good, 0xFFFFFFFFu, 0},
  };
  for (const auto& c : bad) EXPECT_FALSE(FileLayout::checked(c.full, c.num_full, c.trailing));
}

}  // namespace
}  // namespace nesk
