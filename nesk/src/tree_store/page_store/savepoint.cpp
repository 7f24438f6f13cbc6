// Decoding of the savepoint record.
#include "tree_store/page_store/savepoint.h"

#include <string>

namespace nesk {

namespace {

// One version byte, two 8-byte ids, three roots of 33 bytes and two 4-byte counts: 1 + 16 + 99 + 8
// = 124.
constexpr std::size_t kFixedLen = 124;
constexpr std::uint8_t kSavepointVersion = 2;

// Reads up to 33 bytes without a length check, so the caller must have made sure of the whole
// fixed part. When the presence byte is 0, the 32 bytes after it are ignored.
Result<std::optional<TreeRoot>> decode_optional_root(const std::uint8_t* in) {
  if (in[0] != 0 && in[0] != 1) return corrupted("savepoint root presence: not_null == 0 || not_null == 1");
  if (in[0] == 0) return std::optional<TreeRoot>();
  return std::optional<TreeRoot>(TreeRoot::decode(in + 1));
}

}  // namespace

Result<SerializedSavepoint> SerializedSavepoint::decode(ByteView bytes) {
  if (bytes.size() < kFixedLen) return corrupted("savepoint record of " + std::to_string(bytes.size()) + " bytes");
  const std::uint8_t* in = bytes.data();
  if (in[0] != kSavepointVersion) return corrupted("savepoint version " + std::to_string(unsigned{in[0]}));
  SerializedSavepoint s;
  s.savepoint_id = load_u64(in + 1);
  s.transaction_id = TransactionId{load_u64(in + 9)};
  std::optional<TreeRoot>* roots[3] = {&s.tables_root, &s.system_tables_root, &s.freed_pages_root};
  const std::size_t offsets[3] = {17, 50, 83};
  for (int i = 0; i < 3; ++i) {
    auto root = decode_optional_root(in + offsets[i]);
    if (!root) return unexpected(std::move(root).error());
    *roots[i] = *root;
  }
  // Both counts are widened to 64 bits so that their product below cannot wrap. Three regions of
  // 10 bytes each need a record of exactly 124 + 30 = 154 bytes.
  const std::uint64_t regions = load_u32(in + 116);
  const std::uint64_t state_len = load_u32(in + 120);
  // A count of empty states would fit any length: refuse it before it sizes anything.
  if ((regions != 0 && state_len == 0) || regions * state_len != bytes.size() - kFixedLen) {
    return corrupted("savepoint record of " + std::to_string(bytes.size()) + " bytes for " +
                     std::to_string(regions) + " regions of " + std::to_string(state_len) + " bytes");
  }
  // Bounded by the check above: states have at least one byte each, so there are no more regions
  // than bytes in the record.
  s.regional_allocators.reserve(regions);
  for (std::uint64_t r = 0; r < regions; ++r) {
    const std::uint8_t* state = in + kFixedLen + r * state_len;
    s.regional_allocators.emplace_back(state, state + state_len);
  }
  return s;
}

}  // namespace nesk
