// Encoding, decoding and validation of the file header and its two commit slots, and the
// choice of the primary slot during a repair.
#include "tree_store/page_store/header.h"

#include <algorithm>
#include <string>

#include "tree_store/page_store/xxh3.h"

namespace nesk {

namespace {

// Turns a FileHeader into its fixed byte image and back, and settles how far a decoded one can be
// relied on. FileHeader::decode passes both slots through decode_slot and records a bad checksum
// or missing magic number in the RepairInfo instead of failing. A caller then runs validate before
// layout(), which builds a FileLayout from the fields without testing them.
// choose_primary_for_repair takes the same RepairInfo and may switch slots. Encoding and decoding
// share the offsets below, so changing one changes the file format.
constexpr std::size_t kSlotChecksumOffset = 112;
// Within a slot, byte 0 is the version and bytes 1 to 3 tell which roots are present. The roots
// start 32 bytes apart, the transaction id sits at 104, and the checksum has the 16 bytes from 112
// to the slot's end at 128.
constexpr std::size_t kSlotRootOffsets[3] = {8, 40, 72};
constexpr std::size_t kSlotTransactionIdOffset = 104;
constexpr std::size_t kSlot0Offset = 64;

// Index i ties a member to presence byte 1 + i and to kSlotRootOffsets[i], in encode_slot and
// decode_slot alike. Reordering this table would exchange the roots of existing files.
std::optional<TreeRoot> CommitSlot::*const kRoots[3] = {
    &CommitSlot::tables_root, &CommitSlot::system_tables_root, &CommitSlot::freed_pages_root};

void encode_slot(const CommitSlot& slot, std::uint8_t* out) {
  if (slot.damaged_bytes) {
    std::copy(slot.damaged_bytes->begin(), slot.damaged_bytes->end(), out);
    return;
  }
  // The checksum also covers the gaps and the space of absent roots, so these need a fixed value
  // whatever the buffer held before.
  std::fill(out, out + kCommitSlotLen, 0);
  out[0] = kFileFormatVersion;
  for (int i = 0; i < 3; ++i) {
    const auto& root = slot.*kRoots[i];
    out[1 + i] = root ? 1 : 0;
    if (root) root->encode(out + kSlotRootOffsets[i]);
  }
  store_u64(out + kSlotTransactionIdOffset, slot.transaction_id.value);
  // Has to come last: it hashes bytes 0 to 111 as they now stand, and a field stored after it
  // would make the slot read back as damaged.
  xxh3_checksum(ByteView(out, kSlotChecksumOffset)).encode(out + kSlotChecksumOffset);
}

struct DecodedSlot {
  CommitSlot slot;
  bool damaged = false;
};

Expected<void, DatabaseOpenError> check_version(std::uint8_t version) {
  // The older format gets its own error so that a caller can tell it from corruption; a version of
  // 0 or 3 takes the Corrupted path below.
  if (version == 1) return unexpected(DatabaseOpenError(DatabaseOpenError::UpgradeRequired{1}));
  if (version != kFileFormatVersion) {
    return unexpected(DatabaseOpenError(PageStoreError::corrupted(
        "Expected file format version <= " + std::to_string(kFileFormatVersion) + ", found " +
        std::to_string(unsigned{version}))));
  }
  return {};
}

// The checksum is tested before the version byte: damage to the version of the slot not
// in use must not make an intact file unreadable.
Expected<DecodedSlot, DatabaseOpenError> decode_slot(const std::uint8_t* in) {
  DecodedSlot d;
  d.damaged = xxh3_checksum(ByteView(in, kSlotChecksumOffset)) != Checksum::decode(in + kSlotChecksumOffset);
  if (d.damaged) {
    d.slot.damaged_bytes.emplace();
    std::copy(in, in + kCommitSlotLen, d.slot.damaged_bytes->begin());
  } else {
    auto version = check_version(in[0]);
    if (!version) return unexpected(std::move(version).error());
  }
  // This runs for a damaged slot too, so its roots and transaction id may be garbage. Check the
  // damage flags before relying on them, as choose_primary_for_repair does before it compares ids.
  for (int i = 0; i < 3; ++i) {
    if (in[1 + i] != 0) d.slot.*kRoots[i] = TreeRoot::decode(in + kSlotRootOffsets[i]);
  }
  d.slot.transaction_id = TransactionId{load_u64(in + kSlotTransactionIdOffset)};
  return d;
}

}  // namespace

bool has_magic_number(ByteView bytes) noexcept {
  // The size test must come first, because std::equal reads nine bytes from the input without
  // knowing where it ends.
  return bytes.size() >= kMagicNumber.size() &&
         std::equal(kMagicNumber.begin(), kMagicNumber.end(), bytes.begin());
}

FileHeader::FileHeader(const FileLayout& layout, TransactionId id, PageId index_page)
    : page_size(layout.page_size()),
      header_pages(layout.full_region_layout().header_pages),
      region_max_data_pages(layout.region_max_data_pages()),
      num_full_regions(layout.num_full_regions()),
      trailing_pages(layout.trailing_pages()),
      region_index_page(index_page) {
  // Equal ids keep slot 0 primary in a repair of a new file, since an intact primary gives way
  // only to a strictly greater id.
  slots[0].transaction_id = id;
  slots[1].transaction_id = id;
}

std::array<std::uint8_t, kFileHeaderLen> FileHeader::encode(bool include_magic, bool swap_primary) const {
  std::array<std::uint8_t, kFileHeaderLen> out{};
  if (include_magic) std::copy(kMagicNumber.begin(), kMagicNumber.end(), out.begin());
  // Bit 0 is the primary index and bit 1 is recovery_required. With primary 1, swap_primary set
  // and recovery required, the byte is (1 ^ 1) | 2 = 2. The swap affects the written bytes alone;
  // the object keeps its primary until flip_primary is called.
  out[9] = static_cast<std::uint8_t>(((primary ^ (swap_primary ? 1 : 0)) & 1) | (recovery_required ? 2 : 0));
  store_u32(&out[12], page_size);
  store_u32(&out[16], header_pages);
  store_u32(&out[20], region_max_data_pages);
  store_u32(&out[24], num_full_regions);
  store_u32(&out[28], trailing_pages);
  region_index_page.encode(&out[32]);
  encode_slot(slots[0], &out[kSlot0Offset]);
  encode_slot(slots[1], &out[kSlot0Offset + kCommitSlotLen]);
  return out;
}

Expected<DecodedHeader, DatabaseOpenError> FileHeader::decode(ByteView bytes) {
  if (bytes.size() < kFileHeaderLen) {
    return unexpected(DatabaseOpenError(PageStoreError::corrupted(
        "file header is truncated: " + std::to_string(bytes.size()) + " bytes")));
  }
  const std::uint8_t* in = bytes.data();
  DecodedHeader d;
  d.repair_info.invalid_magic_number = !has_magic_number(bytes);
  FileHeader& h = d.header;
  std::uint8_t flags = in[9];
  h.page_size = load_u32(in + 12);
  h.header_pages = load_u32(in + 16);
  h.region_max_data_pages = load_u32(in + 20);
  h.num_full_regions = load_u32(in + 24);
  h.trailing_pages = load_u32(in + 28);
  h.region_index_page = PageId::decode(in + 32);
  bool damaged[2];
  for (int i = 0; i < 2; ++i) {
    auto slot = decode_slot(in + kSlot0Offset + i * kCommitSlotLen);
    // An intact slot with an unaccepted version ends the decode even if it is the secondary.
    if (!slot) return unexpected(std::move(slot).error());
    h.slots[i] = slot->slot;
    damaged[i] = slot->damaged;
  }
  // Slots of the older format need not check out as ours do: with no intact slot, its
  // version byte still says what the file is.
  if (damaged[0] && damaged[1]) {
    for (int i = 0; i < 2; ++i) {
      if (in[kSlot0Offset + i * kCommitSlotLen] == 1) {
        return unexpected(DatabaseOpenError(DatabaseOpenError::UpgradeRequired{1}));
      }
    }
  }
  // Masking to one bit keeps primary at 0 or 1, which the indexing of slots and damaged depends
  // on.
  h.primary = flags & 1;
  h.recovery_required = (flags & 2) != 0;
  // damaged is indexed by slot position, while RepairInfo speaks of roles. With primary 1,
  // primary_damaged comes from damaged[1] and secondary_damaged from damaged[0].
  d.repair_info.primary_damaged = damaged[h.primary];
  d.repair_info.secondary_damaged = damaged[h.primary ^ 1];
  return d;
}

Result<void> FileHeader::validate(std::uint32_t expected_page_size) const {
  NESK_TRY(validate_format(expected_page_size));
  return validate_layout();
}

Result<void> FileHeader::validate_format(std::uint32_t expected_page_size) const {
  if (page_size != expected_page_size) {
    return corrupted("file has page size " + std::to_string(page_size) + ", expected " +
                     std::to_string(expected_page_size));
  }
  if (!is_valid_page_size(page_size)) return corrupted("invalid page size " + std::to_string(page_size));
  if (region_max_data_pages < 1 || region_max_data_pages > kMaxRegionDataPages) {
    return corrupted("invalid region size of " + std::to_string(region_max_data_pages) + " data pages");
  }
  // The stored count must equal the computed one, because region offsets are derived from it. The
  // region size was bounded above, so the computation works on a sane value.
  std::uint32_t expected_header_pages = region_header_pages(page_size, region_max_data_pages);
  if (header_pages != expected_header_pages) {
    return corrupted("invalid region header size of " + std::to_string(header_pages) + " pages, expected " +
                     std::to_string(expected_header_pages));
  }
  return {};
}

Result<void> FileHeader::validate_layout() const {
  auto checked = FileLayout::checked(RegionLayout{region_max_data_pages, header_pages, page_size},
                                     num_full_regions, trailing_pages);
  if (!checked) return unexpected(std::move(checked).error());
  // Asked of the checked layout, which is known to have at least one region.
  if (!checked->contains(region_index_page)) {
    return corrupted("region index page " + region_index_page.to_string() + " lies outside the file");
  }
  return {};
}

FileLayout FileHeader::layout() const {
  std::optional<RegionLayout> trailing;
  if (trailing_pages) trailing = RegionLayout{trailing_pages, header_pages, page_size};
  return FileLayout(RegionLayout{region_max_data_pages, header_pages, page_size}, num_full_regions,
                    trailing);
}

Result<void> FileHeader::set_layout(const FileLayout& layout) {
  const RegionLayout& full = layout.full_region_layout();
  // Both tests precede the assignments, so a refused layout leaves the header unchanged. The
  // trailing region's page count is not compared, as it may differ from a full region's.
  if (full != RegionLayout{region_max_data_pages, header_pages, page_size}) {
    return assertion_failed("new layout has a different region size");
  }
  const auto& trailing = layout.trailing_region();
  if (trailing && (trailing->header_pages != header_pages || trailing->page_size != page_size)) {
    return assertion_failed("new trailing region differs from a full region");
  }
  num_full_regions = layout.num_full_regions();
  trailing_pages = layout.trailing_pages();
  return {};
}

Result<void> FileHeader::choose_primary_for_repair(const RepairInfo& info) {
  if (info.primary_damaged) {
    flip_primary();
  } else if (!info.secondary_damaged &&
             secondary_slot().transaction_id > primary_slot().transaction_id) {
    flip_primary();
  }
  if (info.invalid_magic_number) return assertion_failed("repairing a file without the magic number");
  return {};
}

}  // namespace nesk
