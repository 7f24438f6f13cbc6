// The vocabulary every layer of the engine shares: page numbers, transaction ids,
// checksums, tree roots, and the little-endian byte helpers all on-disk formats use.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nesk {

using ByteView = std::span<const std::uint8_t>;
using MutableByteView = std::span<std::uint8_t>;

// Text as bytes and back, without copying (keys and values are stored as their UTF-8 bytes).
inline ByteView bytes_of(std::string_view text) noexcept {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::string_view text_of(ByteView bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ---- Little-endian integers. Every on-disk integer of the engine goes through these. ----

// On a little-endian machine one plain load or store; the compilers do not always merge
// the byte loop, and every search step of a tree reads offsets through these.
template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
  static_assert(std::is_unsigned_v<T>);
  T v = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  }
  return v;
}

template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

inline std::uint16_t load_u16(const std::uint8_t* p) noexcept { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) noexcept { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept { return load_le<std::uint64_t>(p); }
inline void store_u16(std::uint8_t* p, std::uint16_t v) noexcept { store_le(p, v); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) noexcept { store_le(p, v); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) noexcept { store_le(p, v); }

// ---- Transaction ids ----

struct TransactionId {
  std::uint64_t value = 0;

  constexpr TransactionId next() const noexcept { return TransactionId{value + 1}; }
  friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

// ---- Page numbers ----

// Names one page (of any order) of a file: region, index in units of the page's own
// size, and order (the page spans page_size << order bytes).
struct PageId {
  static constexpr std::uint32_t kMaxRegion = (1u << 20) - 1;
  static constexpr std::uint32_t kMaxIndex = (1u << 20) - 1;
  static constexpr std::size_t kEncodedLen = 8;

  std::uint32_t region = 0;
  std::uint32_t index = 0;
  std::uint8_t order = 0;

  // Index in bits 0-19, region in bits 20-39, order in bits 59-63.
  constexpr std::uint64_t to_u64() const noexcept {
    return (std::uint64_t{index} & kMaxIndex) | ((std::uint64_t{region} & kMaxRegion) << 20) |
           (std::uint64_t{order} << 59);
  }
  static constexpr PageId from_u64(std::uint64_t v) noexcept {
    return PageId{static_cast<std::uint32_t>((v >> 20) & kMaxRegion),
                  static_cast<std::uint32_t>(v & kMaxIndex), static_cast<std::uint8_t>(v >> 59)};
  }
  void encode(std::uint8_t* out) const noexcept { store_u64(out, to_u64()); }
  static PageId decode(const std::uint8_t* in) noexcept { return from_u64(load_u64(in)); }

  // "r3.5/2"
  std::string to_string() const;

  friend constexpr auto operator<=>(const PageId&, const PageId&) = default;
};

struct PageIdHash {
  std::size_t operator()(const PageId& p) const noexcept {
    return std::hash<std::uint64_t>{}(p.to_u64());
  }
};

// ---- Checksums ----

// A 128-bit checksum, stored as 16 bytes little-endian: low half first.
struct Checksum {
  static constexpr std::size_t kEncodedLen = 16;

  std::uint64_t low = 0;
  std::uint64_t high = 0;

  void encode(std::uint8_t* out) const noexcept {
    store_u64(out, low);
    store_u64(out + 8, high);
  }
  static Checksum decode(const std::uint8_t* in) noexcept {
    return Checksum{load_u64(in), load_u64(in + 8)};
  }

  friend constexpr bool operator==(const Checksum&, const Checksum&) = default;
};

// Stands in for the checksum of a page that is not yet committed.
inline constexpr Checksum kPendingChecksum{999, 0};

// ---- Tree roots ----

// Names one tree: its root page, the root page's checksum and the number of pairs.
struct TreeRoot {
  static constexpr std::size_t kEncodedLen = 32;

  PageId root;
  Checksum checksum;
  std::uint64_t length = 0;

  void encode(std::uint8_t* out) const noexcept {
    root.encode(out);
    checksum.encode(out + 8);
    store_u64(out + 24, length);
  }
  static TreeRoot decode(const std::uint8_t* in) noexcept {
    return TreeRoot{PageId::decode(in), Checksum::decode(in + 8), load_u64(in + 24)};
  }

  friend constexpr bool operator==(const TreeRoot&, const TreeRoot&) = default;
};

// ---- Type names of table keys and values ----

enum class TypeClassification : std::uint8_t { Internal = 1, UserDefined = 2 };

struct TypeName {
  TypeClassification classification = TypeClassification::Internal;
  std::string name;

  friend bool operator==(const TypeName&, const TypeName&) = default;
};

// The key or value type of a table, as its descriptor records it.
struct TypeSpec {
  TypeName type_name;
  std::optional<std::uint32_t> fixed_width;  // none: variable length
  std::uint32_t alignment = 1;

  // UTF-8 text, variable length, ordered bytewise.
  static TypeSpec string() { return {{TypeClassification::Internal, "String"}, std::nullopt, 1}; }
  friend bool operator==(const TypeSpec&, const TypeSpec&) = default;
};

}  // namespace nesk

template <>
struct std::hash<nesk::PageId> {
  std::size_t operator()(const nesk::PageId& p) const noexcept { return nesk::PageIdHash{}(p); }
};
