// Table descriptors and freed-pages records: their bytes, round trips, and damaged records
// refused.
#include "tree_store/table_tree_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nesk {
namespace {

// Pins the byte layout of table descriptors and freed-pages records, and checks that damaged ones
// give exact error texts. A descriptor is tested three ways: against bytes written out by hand, by
// a round trip through encode and decode, and by altering one encoded good record. A freed-pages
// record is filled through push, then read back both with pages_of and at a computed offset.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(TableDescriptor, StoreDescriptorBytes) {
  const auto d = TableDescriptor::empty(TypeSpec::string(), TypeSpec::string());
  const auto bytes = d.encode();
  std::vector<std::uint8_t> expected(64, 0);
  expected[0] = 3;
  expected[52] = 1;
  expected[56] = 1;
  // The key type takes 7 bytes, a classification byte and the six letters of String. The value
  // type therefore starts at byte 71, and the whole descriptor is 64 + 7 + 7 = 78 bytes.
  expected[60] = 7;
  for (int i = 0; i < 2; ++i) {
    expected.push_back(1);
    for (char c : std::string("String")) expected.push_back(static_cast<std::uint8_t>(c));
  }
  ASSERT_EQ(bytes.size(), 78u);
  EXPECT_EQ(bytes, expected);
  auto back = TableDescriptor::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(TableDescriptor, RoundTripWithRootAndWidths) {
  TableDescriptor d;
  d.kind = TableKind::Multimap;
  d.table_length = 0x0102030405060708;
  d.root = TreeRoot{PageId{3, 77, 2}, Checksum{11, 12}, 99};
  // A width of 0 is a real width and must not decode as an absent one; byte 42 holds the presence
  // flag that tells them apart.
  d.fixed_key_width = 0;
  d.fixed_value_width = 8;
  d.key_alignment = 2;
  d.value_alignment = 8;
  d.key_type = {TypeClassification::Internal, "()"};
  d.value_type = {TypeClassification::UserDefined, "nesk::SavepointId"};
  const auto bytes = d.encode();
  EXPECT_EQ(bytes[9], 1);
  EXPECT_EQ(bytes[42], 1);
  EXPECT_EQ(load_u32(bytes.data() + 43), 0u);
  EXPECT_EQ(load_u32(bytes.data() + 48), 8u);
  auto back = TableDescriptor::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);
}

TEST(TableDescriptor, DamagedRecordsAreRefused) {
  auto good = TableDescriptor::empty(TypeSpec::string(), TypeSpec::string()).encode();
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* debug;
  };
  // Changes one byte in a fresh copy, so that each case carries a single fault. For example,
  // with(60, 200) claims a key type that would end at byte 264 of a 78-byte descriptor.
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  const Case cases[] = {
      {{}, "Corrupted(\"Empty table descriptor\")"},
      {with(0, 1), "Corrupted(\"Table descriptor of an older file format (kind 1)\")"},
      {with(0, 9), "Corrupted(\"Invalid table kind 9\")"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 63),
       "Corrupted(\"Table descriptor of 63 bytes is too short\")"},
      {with(60, 200), "Corrupted(\"Table descriptor key type beyond its end\")"},
      {with(64, 7), "Corrupted(\"Invalid type name classification 7 in a table descriptor\")"},
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 71),
       "Corrupted(\"Empty type name in a table descriptor\")"},
  };
  for (const auto& c : cases) {
    auto r = TableDescriptor::decode(c.bytes);
    ASSERT_FALSE(r) << c.debug;
    EXPECT_EQ(r.error().debug(), c.debug);
  }
  // Presence bytes other than 0 read as present.
  auto odd = with(42, 5);
  auto r = TableDescriptor::decode(odd);
  ASSERT_TRUE(r);
  // Bytes 43 to 46 are still zero from the good record, so the width that byte 42 now announces is
  // 0.
  EXPECT_EQ(r->fixed_key_width, 0u);
}

TEST(FreedPagesRecords, RecordLayout) {
  FreedPagesRecord record;
  // The size is 2 + 100 * 8 = 802 before the first push as well: the count takes two bytes and
  // each page eight.
  EXPECT_EQ(record.bytes().size(), 802u);
  for (std::uint32_t i = 0; i < 100; ++i) record.push(PageId{0, i, 0});
  EXPECT_TRUE(record.full());
  auto pages = FreedPagesRecord::pages_of(record.bytes());
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 100u);
  EXPECT_EQ((*pages)[99], (PageId{0, 99, 0}));
  EXPECT_EQ(load_u64(record.bytes().data() + 2 + 8 * 5), (PageId{0, 5, 0}).to_u64());

  // Five pages would need 2 + 5 * 8 = 42 bytes, but this record has 18. The explicit length 2
  // keeps the zero byte, which would otherwise end the literal.
  auto damaged = bytes_of(std::string("\x05\x00", 2) + std::string(16, 'x'));
  auto bad = FreedPagesRecord::pages_of(damaged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().debug(), "Corrupted(\"Freed pages record lists 5 pages in 18 bytes\")");
}

}  // namespace
}  // namespace nesk
