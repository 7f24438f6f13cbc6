// The records that name trees: the descriptor stored for each table in a table tree, and
// the freed-pages records that list pages a commit stopped using until no reader needs
// them any more.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "types.h"

namespace nesk {

enum class TableKind : std::uint8_t { Normal = 3, Multimap = 4 };

struct TableDescriptor {
  static constexpr std::size_t kHeaderLen = 64;

  TableKind kind = TableKind::Normal;
  std::uint64_t table_length = 0;
  std::optional<TreeRoot> root;
  std::optional<std::uint32_t> fixed_key_width;
  std::optional<std::uint32_t> fixed_value_width;
  std::uint32_t key_alignment = 1;
  std::uint32_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  // A new, empty table of the given types.
  static TableDescriptor empty(const TypeSpec& key, const TypeSpec& value);

  std::vector<std::uint8_t> encode() const;
  // Refuses, as Corrupted, a record of the older format (kind 1 or 2), a kind outside
  // 1 to 4, a record too short for its fields and a type name of no known classification.
  static Result<TableDescriptor> decode(ByteView bytes);

  friend bool operator==(const TableDescriptor&, const TableDescriptor&) = default;
};

// Value of the freed-pages tree: a count, then that many page numbers. Records are built
// whole, with room for kMaxPages, before they are inserted.
class FreedPagesRecord {
 public:
  static constexpr std::size_t kMaxPages = 100;
  static constexpr std::size_t kEncodedLen = 2 + PageId::kEncodedLen * kMaxPages;  // 802

  FreedPagesRecord() = default;
  std::size_t count() const noexcept { return load_u16(bytes_.data()); }
  bool full() const noexcept { return count() == kMaxPages; }
  // The record must not be full.
  void push(PageId page) noexcept;
  ByteView bytes() const noexcept { return bytes_; }

  // The pages of a stored record; Corrupted when the count exceeds the bytes.
  static Result<std::vector<PageId>> pages_of(ByteView value);

 private:
  std::array<std::uint8_t, kEncodedLen> bytes_{};
};

}  // namespace nesk
