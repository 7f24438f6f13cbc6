// The byte forms of table descriptors and freed-pages records.
#include "tree_store/table_tree_base.h"

#include "tree_store/btree_base.h"

namespace nesk {

namespace {

// Turns table descriptors and lists of page numbers into flat bytes and back. encode lays a
// descriptor out as a 64-byte header followed by the two encoded type names, and decode reads the
// same offsets once kind and size are checked, so the two must change together. FreedPagesRecord
// grows in place through push, and pages_of reads such bytes back after checking the count against
// their size.
void put_optional_u32(std::uint8_t* out, const std::optional<std::uint32_t>& v) {
  out[0] = v ? 1 : 0;
  store_u32(out + 1, v.value_or(0));
}

// A nonzero first byte means present, so a stored width of 0 stays distinct from no fixed width.
std::optional<std::uint32_t> get_optional_u32(const std::uint8_t* in) {
  if (in[0] == 0) return std::nullopt;
  return load_u32(in + 1);
}

}  // namespace

TableDescriptor TableDescriptor::empty(const TypeSpec& key, const TypeSpec& value) {
  TableDescriptor d;
  d.fixed_key_width = key.fixed_width;
  d.fixed_value_width = value.fixed_width;
  d.key_alignment = key.alignment;
  d.value_alignment = value.alignment;
  d.key_type = key.type_name;
  d.value_type = value.type_name;
  return d;
}

std::vector<std::uint8_t> TableDescriptor::encode() const {
  auto key = encode_type_name(key_type);
  auto value = encode_type_name(value_type);
  // Zero-filled, so an absent root leaves its 32 bytes at 10 to 41 as zeros and equal descriptors
  // encode to equal bytes.
  std::vector<std::uint8_t> out(kHeaderLen + key.size() + value.size(), 0);
  std::uint8_t* p = out.data();
  p[0] = static_cast<std::uint8_t>(kind);
  store_u64(p + 1, table_length);
  p[9] = root ? 1 : 0;
  if (root) root->encode(p + 10);
  put_optional_u32(p + 42, fixed_key_width);
  put_optional_u32(p + 47, fixed_value_width);
  store_u32(p + 52, key_alignment);
  store_u32(p + 56, value_alignment);
  // Type names are a few bytes long; the engine writes no name near 4 GiB.
  store_u32(p + 60, static_cast<std::uint32_t>(key.size()));
  std::copy(key.begin(), key.end(), p + kHeaderLen);
  // No length is stored for the value's type name: it takes whatever follows the key's.
  std::copy(value.begin(), value.end(), p + kHeaderLen + key.size());
  return out;
}

Result<TableDescriptor> TableDescriptor::decode(ByteView bytes) {
  if (bytes.empty()) return corrupted("Empty table descriptor");
  const std::uint8_t kind = bytes[0];
  if (kind == 1 || kind == 2) {
    return corrupted("Table descriptor of an older file format (kind " + std::to_string(kind) + ")");
  }
  if (kind != 3 && kind != 4) return corrupted("Invalid table kind " + std::to_string(kind));
  // Must come before the fixed-offset loads below, and keeps the subtraction in the key length
  // check from wrapping.
  if (bytes.size() < kHeaderLen) {
    return corrupted("Table descriptor of " + std::to_string(bytes.size()) + " bytes is too short");
  }
  const std::uint8_t* p = bytes.data();
  TableDescriptor d;
  d.kind = static_cast<TableKind>(kind);
  d.table_length = load_u64(p + 1);
  if (p[9] != 0) d.root = TreeRoot::decode(p + 10);
  d.fixed_key_width = get_optional_u32(p + 42);
  d.fixed_value_width = get_optional_u32(p + 47);
  d.key_alignment = load_u32(p + 52);
  d.value_alignment = load_u32(p + 56);
  const std::uint64_t key_len = load_u32(p + 60);
  // Two "String" types encode to 7 bytes each, so the record has 78 bytes and 14 after the header:
  // a key length of 15 is refused.
  if (key_len > bytes.size() - kHeaderLen) return corrupted("Table descriptor key type beyond its end");
  auto key = decode_type_name(bytes.subspan(kHeaderLen, key_len));
  if (!key) return forward_error(key);
  auto value = decode_type_name(bytes.subspan(kHeaderLen + key_len));
  if (!value) return forward_error(value);
  d.key_type = std::move(*key);
  d.value_type = std::move(*value);
  return d;
}

// Writes the page behind the existing ones and then raises the count; with 2 pages stored the
// third goes to offset 18. At 100 pages the offset would be 802, past the array.
void FreedPagesRecord::push(PageId page) noexcept {
  const std::size_t n = count();
  page.encode(bytes_.data() + 2 + PageId::kEncodedLen * n);
  store_u16(bytes_.data(), static_cast<std::uint16_t>(n + 1));
}

Result<std::vector<PageId>> FreedPagesRecord::pages_of(ByteView value) {
  if (value.size() < 2) return corrupted("Freed pages record of " + std::to_string(value.size()) + " bytes");
  const std::size_t n = load_u16(value.data());
  // Bytes after the counted pages are accepted: a full 802-byte record with a count of 3 needs
  // only 26.
  if (2 + PageId::kEncodedLen * n > value.size()) {
    return corrupted("Freed pages record lists " + std::to_string(n) + " pages in " +
                     std::to_string(value.size()) + " bytes");
  }
  std::vector<PageId> pages;
  pages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) pages.push_back(PageId::decode(value.data() + 2 + PageId::kEncodedLen * i));
  return pages;
}

}  // namespace nesk
