// The file header: the bytes of a new file, flags and the primary bit, roots round-tripped,
// checksum damage reported, hostile fields refused, and the primary chosen for a repair.
#include "tree_store/page_store/header.h"

#include <gtest/gtest.h>

#include <vector>

#include "tree_store/page_store/xxh3.h"

namespace nesk {
namespace {

// Encodes, decodes, validates and repairs the 320-byte file header in memory, with no file
// involved. Most tests start from new_file_header(), change a field or an encoded byte, and look
// at what decode, validate or choose_primary_for_repair makes of it. The first 64 bytes hold the
// magic number, flags and layout fields; two 128-byte slots follow at 64 and 192, each closing
// with a checksum over its first 112 bytes. Decoding returns the header together with a
// RepairInfo, so slot damage is passed on to the repair choice instead of ending the decode.
constexpr std::uint32_t kPage = 4096;

// 1052672 bytes are 257 pages of 4096, which fit in one trailing region with no full region before
// it. The region index page is index 256 at order 0, the last of those 257 pages.
FileHeader new_file_header() {
  auto layout = FileLayout::for_usable_bytes(1052672, 1u << 20, kPage);
  return FileHeader(*layout, TransactionId{0}, PageId{0, 256, 0});
}

// Copies the half-open range from `from` up to but not including `to`. Bounds are not checked, so
// `to` must not exceed kFileHeaderLen.
std::vector<std::uint8_t> bytes_of(const std::array<std::uint8_t, kFileHeaderLen>& a, std::size_t from,
                                   std::size_t to) {
  return std::vector<std::uint8_t>(a.begin() + from, a.begin() + to);
}

TEST(FileHeaderEncoding, NewFileBytes) {
  auto bytes = new_file_header().encode(true, false);
  EXPECT_EQ(bytes_of(bytes, 0, 9), std::vector<std::uint8_t>(kMagicNumber.begin(), kMagicNumber.end()));
  EXPECT_EQ(bytes[9], 0);
  // Little-endian fields from byte 12: page size 0x1000, 130 header pages, region size 0x100000,
  // no full regions, 0x101 = 257 trailing pages, then eight bytes for the index page, whose index
  // 256 reads 00 01.
  const std::vector<std::uint8_t> fields = {0x00, 0x10, 0x00, 0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                                            0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes_of(bytes, 12, 40), fields);
  EXPECT_EQ(bytes_of(bytes, 40, 64), std::vector<std::uint8_t>(24, 0));
  // Each slot starts with format version 2, and the rest up to its checksum is zero: no roots and
  // transaction id 0.
  for (std::size_t slot : {64u, 192u}) {
    EXPECT_EQ(bytes_of(bytes, slot, slot + 4), (std::vector<std::uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(bytes_of(bytes, slot + 4, slot + 112), std::vector<std::uint8_t>(108, 0));
  }
  // Leaving out the magic number zeroes those nine bytes and changes nothing else, since the slot
  // checksums do not cover them.
  auto without_magic = new_file_header().encode(false, false);
  EXPECT_EQ(bytes_of(without_magic, 0, 9), std::vector<std::uint8_t>(9, 0));
  EXPECT_EQ(bytes_of(without_magic, 9, 320), bytes_of(bytes, 9, 320));
}

TEST(FileHeaderEncoding, FlagsAndSwapPrimary) {
  FileHeader h = new_file_header();
  auto raw = h.encode(true, false);
  // Bit 0 of the flags byte selects the primary slot and bit 1 marks that recovery is required, so
  // 0x03 sets both.
  raw[9] = 0x03;
  auto decoded = FileHeader::decode(raw);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header.primary, 1);
  EXPECT_TRUE(decoded->header.recovery_required);
  // The second argument swaps the primary bit in the output only: 0x03 becomes 0x02 while the
  // header keeps primary 1, as the later unswapped encode to 0x01 shows.
  EXPECT_EQ(decoded->header.encode(true, true)[9], 0x02);
  decoded->header.recovery_required = false;
  EXPECT_EQ(decoded->header.encode(true, true)[9], 0x00);
  EXPECT_EQ(decoded->header.encode(true, false)[9], 0x01);
  raw[9] = 0xFC;  // other bits are ignored
  EXPECT_EQ(FileHeader::decode(raw)->header.primary, 0);
}

TEST(FileHeaderEncoding, RoundTripWithRoots) {
  FileHeader h = new_file_header();
  h.slots[1].tables_root = TreeRoot{PageId{0, 3, 0}, Checksum{1, 2}, 7};
  h.slots[1].freed_pages_root = TreeRoot{PageId{0, 4, 1}, Checksum{3, 4}, 9};
  h.slots[1].transaction_id = TransactionId{5};
  h.primary = 1;
  h.recovery_required = true;
  auto decoded = FileHeader::decode(h.encode(true, false));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, h);
  // A default RepairInfo reports no damage, so encode must have written matching checksums for the
  // changed slot too.
  EXPECT_EQ(decoded->repair_info, RepairInfo{});
  EXPECT_EQ(decoded->header.primary_slot().transaction_id, TransactionId{5});
}

TEST(FileHeaderEncoding, AbsentRootIgnoresItsBytes) {
  auto raw = new_file_header().encode(true, false);
  // Overwrites bytes 72 to 103, where slot 0 would keep its tables root, and leaves alone what
  // marks the root as absent. The leftover bytes must not bring a root into being.
  for (std::size_t i = 64 + 8; i < 64 + 40; ++i) raw[i] = 0xAB;
  auto decoded = FileHeader::decode(raw);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->header.slots[0].tables_root);
  EXPECT_TRUE(decoded->repair_info.primary_damaged);  // the checksum covers those bytes
}

TEST(FileHeaderDecoding, ChecksumDamageIsReportedNotFatal) {
  for (std::size_t slot : {64u, 192u}) {
    // Offset 0 is skipped because the version byte has rules of its own. The steps land on 1, 14
    // and so on to 105, and one flipped bit must flag its own slot and not the other.
    for (std::size_t i = 1; i < 112; i += 13) {
      auto raw = new_file_header().encode(true, false);
      raw[slot + i] ^= 0x40;
      auto decoded = FileHeader::decode(raw);
      ASSERT_TRUE(decoded) << i;
      EXPECT_EQ(decoded->repair_info.primary_damaged, slot == 64u);
      EXPECT_EQ(decoded->repair_info.secondary_damaged, slot == 192u);
    }
  }
  auto raw = new_file_header().encode(false, false);
  EXPECT_TRUE(FileHeader::decode(raw)->repair_info.invalid_magic_number);
}

// Gives the slot at `offset` a valid checksum over whatever it holds now.
void reseal_slot(std::array<std::uint8_t, kFileHeaderLen>& raw, std::size_t offset) {
  // The checksum goes right after the 112 bytes it covers and so is not part of its own input.
  // Call this after the last change to the slot, or the slot counts as damaged again.
  xxh3_checksum(ByteView(raw.data() + offset, 112)).encode(raw.data() + offset + 112);
}

// An intact slot's version decides; a slot whose checksum fails is only damaged, whatever
// its version byte reads, unless neither slot is intact (an older file need not check out).
TEST(FileHeaderDecoding, VersionsAndLength) {
  struct Case {
    std::vector<std::size_t> offsets;
    std::uint8_t version;
    bool reseal;
    const char* debug;  // nullptr: decodes, with the slots damaged
  };
  // Version 3 under a valid checksum is refused, but the same byte under a stale checksum only
  // marks the slot as damaged. With both slots stale, version 1 still asks for an upgrade, while
  // version 3 decodes with both slots flagged.
  const Case cases[] = {
      {{64}, 1, true, "UpgradeRequired(1)"},
      {{192}, 1, true, "UpgradeRequired(1)"},
      {{64}, 3, true, "Storage(Corrupted(\"Expected file format version <= 2, found 3\"))"},
      {{192}, 0, true, "Storage(Corrupted(\"Expected file format version <= 2, found 0\"))"},
      {{64}, 3, false, nullptr},
      {{192}, 1, false, nullptr},
      {{64, 192}, 3, false, nullptr},
      {{64, 192}, 1, false, "UpgradeRequired(1)"},
  };
  for (const auto& c : cases) {
    auto raw = new_file_header().encode(true, false);
    for (std::size_t offset : c.offsets) {
      raw[offset] = c.version;
      if (c.reseal) reseal_slot(raw, offset);
    }
    auto decoded = FileHeader::decode(raw);
    if (c.debug) {
      ASSERT_FALSE(decoded) << c.offsets[0] << " " << int{c.version};
      EXPECT_EQ(decoded.error().debug(), c.debug);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().debug();
    for (std::size_t offset : c.offsets) {
      EXPECT_TRUE(offset == 64 ? decoded->repair_info.primary_damaged : decoded->repair_info.secondary_damaged);
    }
  }
  auto raw = new_file_header().encode(true, false);
  // One byte short of a full header must be an error, not a read past the end.
  EXPECT_FALSE(FileHeader::decode(ByteView(raw.data(), 319)));
}

// No header write gives a slot that failed its checksum a valid one: its bytes go back as
// they were read, until a commit fills the slot anew.
TEST(FileHeaderEncoding, ADamagedSlotIsWrittenBackAsItWasRead) {
  auto raw = new_file_header().encode(true, false);
  raw[192 + 104] ^= 0x10;  // the secondary slot's transaction id
  auto decoded = FileHeader::decode(raw);
  ASSERT_TRUE(decoded);
  FileHeader h = decoded->header;
  // These two changes touch only the flags byte, so they force a new header write without giving
  // slot 1 any new content.
  h.recovery_required = true;
  h.flip_primary();
  auto again = h.encode(true, false);
  EXPECT_EQ(bytes_of(again, 192, 320), bytes_of(raw, 192, 320));
  auto redecoded = FileHeader::decode(again);
  ASSERT_TRUE(redecoded);
  EXPECT_TRUE(redecoded->repair_info.primary_damaged);  // slot 1 is primary now
  h.flip_primary();
  // After the second flip slot 1 is secondary again. Filling it through secondary_slot_mut() ends
  // the keeping of its old bytes, so the next encode gives it a fresh checksum.
  h.secondary_slot_mut().transaction_id = TransactionId{9};
  auto committed = FileHeader::decode(h.encode(true, false));
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->repair_info, RepairInfo{});
  EXPECT_EQ(committed->header.secondary_slot().transaction_id, TransactionId{9});
}

TEST(FileHeaderValidation, HostileFieldsAreCorrupted) {
  EXPECT_TRUE(new_file_header().validate(kPage));
  // A page size the engine cannot use fails even when it is the one asked for.
  FileHeader zero = new_file_header();
  zero.page_size = 0;
  EXPECT_FALSE(zero.validate(0));
  struct Case {
    const char* what;
    void (*change)(FileHeader&);
  };
  // Each row spoils one field of an otherwise valid header, often by the smallest step: 129 header
  // pages where 130 are needed, or page index 257 where 256 is the last. With no full regions,
  // zero trailing pages would leave the file without any region.
  const Case cases[] = {
      {"other page size", [](FileHeader& h) { h.page_size = 8192; }},
      {"zero page size", [](FileHeader& h) { h.page_size = 0; }},
      {"zero region size", [](FileHeader& h) { h.region_max_data_pages = 0; }},
      {"region too large", [](FileHeader& h) { h.region_max_data_pages = (1u << 20) + 1; }},
      {"wrong header pages", [](FileHeader& h) { h.header_pages = 129; }},
      {"zero header pages", [](FileHeader& h) { h.header_pages = 0; }},
      {"trailing too large", [](FileHeader& h) { h.trailing_pages = (1u << 20) + 1; }},
      {"no region", [](FileHeader& h) { h.trailing_pages = 0; }},
      {"too many regions", [](FileHeader& h) { h.num_full_regions = 1u << 20; }},
      {"huge region count", [](FileHeader& h) { h.num_full_regions = 0xFFFFFFFF; }},
      {"index page region", [](FileHeader& h) { h.region_index_page = PageId{1, 0, 0}; }},
      {"index page index", [](FileHeader& h) { h.region_index_page = PageId{0, 257, 0}; }},
      {"index page order", [](FileHeader& h) { h.region_index_page = PageId{0, 0, 21}; }},
  };
  for (const auto& c : cases) {
    FileHeader h = new_file_header();
    c.change(h);
    auto r = h.validate(kPage);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is<PageStoreError::Corrupted>()) << c.what;
  }
}

TEST(FileHeaderRepair, ChoosePrimary) {
  struct Case {
    bool primary_damaged, secondary_damaged;
    std::uint64_t primary_id, secondary_id;
    std::uint8_t chosen;  // slot index, primary starts at 0
  };
  // Between two intact slots the higher transaction id wins, and a tie keeps slot 0. A damaged
  // primary gives way even to an older secondary, and also when both are damaged. A damaged
  // secondary is never chosen over an intact primary, though its id may be higher.
  const Case cases[] = {
      {false, false, 5, 6, 1}, {false, false, 6, 5, 0}, {true, false, 6, 5, 1},
      {true, true, 6, 5, 1},   {false, true, 5, 6, 0},  {false, false, 5, 5, 0},
  };
  for (const auto& c : cases) {
    FileHeader h = new_file_header();
    h.slots[0].transaction_id = TransactionId{c.primary_id};
    h.slots[1].transaction_id = TransactionId{c.secondary_id};
    RepairInfo info{false, c.primary_damaged, c.secondary_damaged};
    ASSERT_TRUE(h.choose_primary_for_repair(info));
    EXPECT_EQ(h.primary, c.chosen);
  }
  FileHeader h = new_file_header();
  // Without a valid magic number no primary is chosen, even though neither slot is flagged as
  // damaged.
  EXPECT_FALSE(h.choose_primary_for_repair(RepairInfo{true, false, false}));
}

TEST(FileHeaderLayout, SetLayoutKeepsRegionSize) {
  FileHeader h = new_file_header();
  // 514 pages still fit in one region of 1048576, so the new layout differs from the old in its
  // trailing pages alone.
  auto bigger = FileLayout::for_usable_bytes(514 * kPage, 1u << 20, kPage);
  ASSERT_TRUE(h.set_layout(*bigger));
  EXPECT_EQ(h.trailing_pages, 514u);
  EXPECT_EQ(h.layout(), *bigger);
  // Same usable size, but regions of 1024 pages: the region size is fixed for an existing header,
  // so the layout is refused.
  auto other = FileLayout::for_usable_bytes(514 * kPage, 1024, kPage);
  EXPECT_FALSE(h.set_layout(*other));
}

}  // namespace
}  // namespace nesk
