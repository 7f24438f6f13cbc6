// The shared types: PageId and TreeRoot encodings, the checksum of empty input, and the
// little-endian helpers.
#include "types.h"

#include <gtest/gtest.h>

#include <vector>

#include "tree_store/page_store/xxh3.h"

namespace nesk {
namespace {

TEST(PageIdEncoding, EncodesRegionIndexAndOrder) {
  PageId p{3, 5, 2};
  std::uint8_t bytes[8];
  p.encode(bytes);
  // The index sits in bits 0 to 19, the region from bit 20 and the order from bit 59: 5 | 3 << 20
  // | 2 << 59 is 0x1000000000300005, stored low byte first.
  const std::uint8_t expected[8] = {0x05, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x10};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 8), std::vector<std::uint8_t>(expected, expected + 8));
  EXPECT_EQ(PageId::decode(bytes), p);
  EXPECT_EQ(p.to_string(), "r3.5/2");
}

TEST(PageIdEncoding, DecodingIgnoresUnusedBitsAndEncodingMasks) {
  // Sets the 19 bits 40 to 58, which lie between region and order; order 31 fills the five bits
  // above them.
  std::uint64_t raw = PageId{7, 9, 31}.to_u64() | (std::uint64_t{0x7FFFF} << 40);
  EXPECT_EQ(PageId::from_u64(raw), (PageId{7, 9, 31}));
  // Fields wider than 20 bits are masked when encoded.
  EXPECT_EQ(PageId::from_u64(PageId{(1u << 20) + 1, (1u << 20) + 2, 0}.to_u64()), (PageId{1, 2, 0}));
}

TEST(TreeRootEncoding, RoundTripsThirtyTwoBytes) {
  TreeRoot root{PageId{1, 2, 3}, Checksum{0x0102030405060708, 0x1112131415161718}, 42};
  std::uint8_t bytes[32];
  root.encode(bytes);
  EXPECT_EQ(bytes[8], 0x08);   // checksum low half first
  EXPECT_EQ(bytes[16], 0x18);  // then the high half
  EXPECT_EQ(bytes[24], 42);
  EXPECT_EQ(TreeRoot::decode(bytes), root);
}

TEST(ChecksumValue, EmptyInputMatchesKnownValue) {
  Checksum c = xxh3_checksum({});
  EXPECT_EQ(c.low, 0x6001c324468d497fULL);
  EXPECT_EQ(c.high, 0x99aa06d3014798d8ULL);
}

TEST(LittleEndian, HelpersStoreLowByteFirst) {
  std::uint8_t b[8];
  store_u32(b, 0x11223344);
  // Single bytes are checked too, since a store and load that shared a wrong byte order would
  // still round-trip.
  EXPECT_EQ(b[0], 0x44);
  EXPECT_EQ(b[3], 0x11);
  EXPECT_EQ(load_u32(b), 0x11223344u);
  store_u64(b, 0xA1B2C3D4E5F60718ULL);
  EXPECT_EQ(b[0], 0x18);
  EXPECT_EQ(load_u64(b), 0xA1B2C3D4E5F60718ULL);
  store_u16(b, 0xBEEF);
  EXPECT_EQ(load_u16(b), 0xBEEF);
}

}  // namespace
}  // namespace nesk
