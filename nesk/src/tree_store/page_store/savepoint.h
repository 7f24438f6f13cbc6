// The savepoint record: a snapshot of a committed state plus every region's allocator
// state, stored as a value of the persistent-savepoints system table. Only read here.
//
//   0  u8        format version, 2
//   1  u64       savepoint id
//   9  u64       transaction id of the snapshot
//  17  u8 + 32   tables root (presence byte 0 or 1, then the TreeRoot)
//  50  u8 + 32   system tables root
//  83  u8 + 32   freed pages root
// 116  u32       number of regions N
// 120  u32       length L of each region's allocator state
// 124  N x L     the allocator states, region 0 first
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "types.h"

namespace nesk {

// The record's type name (classification Internal) in the system table's descriptor.
inline constexpr std::string_view kSerializedSavepointTypeName = "nesk::SerializedSavepoint";

struct SerializedSavepoint {
  std::uint64_t savepoint_id = 0;
  TransactionId transaction_id;
  std::optional<TreeRoot> tables_root;
  std::optional<TreeRoot> system_tables_root;
  std::optional<TreeRoot> freed_pages_root;
  // One serialized allocator state per region, each the same length.
  std::vector<std::vector<std::uint8_t>> regional_allocators;

  static Result<SerializedSavepoint> decode(ByteView bytes);
};

}  // namespace nesk
