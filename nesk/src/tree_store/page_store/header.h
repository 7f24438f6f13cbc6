// The 320-byte file header: magic number, flags, the region layout, the page holding the
// region free index, and two commit slots of which one (the primary) is the last durable
// commit. Bytes 0-63 carry no checksum, so a decoded header is validated before use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "error.h"
#include "tree_store/page_store/layout.h"
#include "types.h"

namespace nesk {

inline constexpr std::array<std::uint8_t, 9> kMagicNumber = {0x6E, 0x65, 0x73, 0x6B, 0x1A,
                                                             0x0A, 0xA9, 0x0D, 0x0A};
inline constexpr std::size_t kFileHeaderLen = 320;
inline constexpr std::size_t kCommitSlotLen = 128;
inline constexpr std::uint8_t kFileFormatVersion = 2;

// One committed state of the database.
struct CommitSlot {
  std::uint8_t version = kFileFormatVersion;
  std::optional<TreeRoot> tables_root;
  std::optional<TreeRoot> system_tables_root;
  std::optional<TreeRoot> freed_pages_root;
  TransactionId transaction_id;
  // A slot whose checksum failed when it was read: its bytes as they were, written back
  // unchanged by every header write, so that no write gives a damaged slot a valid
  // checksum and a later open judges it as this one did. A commit replaces the slot.
  std::optional<std::array<std::uint8_t, kCommitSlotLen>> damaged_bytes;

  friend bool operator==(const CommitSlot&, const CommitSlot&) = default;
};

struct RepairInfo {
  bool invalid_magic_number = false;
  bool primary_damaged = false;    // the primary slot's checksum does not match
  bool secondary_damaged = false;  // the secondary slot's checksum does not match
  friend bool operator==(const RepairInfo&, const RepairInfo&) = default;
};

struct DecodedHeader;

struct FileHeader {
  std::array<CommitSlot, 2> slots;
  std::uint8_t primary = 0;  // index of the primary slot
  std::uint32_t page_size = 0;
  std::uint32_t header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t num_full_regions = 0;
  std::uint32_t trailing_pages = 0;  // 0: no trailing region
  PageId region_index_page;
  bool recovery_required = false;

  FileHeader() = default;
  // A new file's header: both slots empty at `id`, slot 0 primary, recovery not required.
  FileHeader(const FileLayout& layout, TransactionId id, PageId region_index_page);

  // Fails with UpgradeRequired(1) for the older format, Corrupted for an unknown version
  // or fewer than 320 bytes. A slot's checksum decides first: a slot that fails it is
  // damaged whatever its version byte reads, and is only reported in the RepairInfo, as
  // is a missing magic number. Only when neither slot is intact does a version byte of 1
  // still mean the older format (whose slots need not check out as ours do).
  static Expected<DecodedHeader, DatabaseOpenError> decode(ByteView bytes);
  std::array<std::uint8_t, kFileHeaderLen> encode(bool include_magic, bool swap_primary) const;

  // Checks the unprotected fields before anything uses them: the page size in use, the
  // region limits, the header pages the region size calls for, and the index page
  // inside the layout. Violations are Corrupted.
  Result<void> validate(std::uint32_t expected_page_size) const;
  // The same in two halves. The fields fixed at creation (page size, region size,
  // header pages) never change, so a header write torn by a power loss keeps them:
  Result<void> validate_format(std::uint32_t expected_page_size) const;
  // while the fields that change with growth, shrinking and repair (region counts, the
  // index page) may come out mixed; a file whose format checks out can recover those
  // from its length.
  Result<void> validate_layout() const;

  // The layout the fields describe; the header must have been validated (or built here).
  FileLayout layout() const;
  // The new layout must have the same full region.
  Result<void> set_layout(const FileLayout& layout);

  const CommitSlot& primary_slot() const noexcept { return slots[primary]; }
  const CommitSlot& secondary_slot() const noexcept { return slots[primary ^ 1]; }
  // The slot the next commit fills; it no longer holds what was read from the file.
  CommitSlot& secondary_slot_mut() noexcept {
    slots[primary ^ 1].damaged_bytes.reset();
    return slots[primary ^ 1];
  }
  void flip_primary() noexcept { primary ^= 1; }

  // After a crash: trust the other slot when the primary is damaged, or when the
  // secondary is intact and newer.
  Result<void> choose_primary_for_repair(const RepairInfo& info);

  friend bool operator==(const FileHeader&, const FileHeader&) = default;
};

struct DecodedHeader {
  FileHeader header;
  RepairInfo repair_info;
};

// Whether bytes 0-8 are the magic number (false for fewer than 9 bytes).
bool has_magic_number(ByteView bytes) noexcept;

}  // namespace nesk
