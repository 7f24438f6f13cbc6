// Bitmaps of the page allocator and their on-disk forms.
//
// FlatBitmap:    len (u32), then ceil(len / 64) words, each u64 little-endian.
// SummaryBitmap: a leaf FlatBitmap with summary levels above it, stored top first:
//                level count h (u32), h end offsets (u32, from the start of the
//                bitmap's own bytes), then each level's FlatBitmap, root first.
//                A summary bit is set exactly when the 64 bits it stands for are set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "tree_store/page_store/layout.h"
#include "types.h"

namespace nesk {

// Append `v` little-endian to `out`; the serializations of the allocator build on these.
void append_u32(std::vector<uint8_t>& out, uint32_t v);
void append_u64(std::vector<uint8_t>& out, uint64_t v);

class FlatBitmap {
 public:
  FlatBitmap() = default;
  // `len` bits, all clear.
  static FlatBitmap all_clear(uint32_t len);
  // `len` bits, all set, the unused bits of the last word as well.
  static FlatBitmap all_set(uint32_t len);

  uint32_t len() const { return len_; }
  size_t num_words() const { return words_.size(); }
  uint64_t word(size_t w) const { return words_[w]; }

  // Bits at or beyond len() read as clear and are never changed.
  bool get(uint32_t i) const { return i < len_ && (words_[i / 64] >> (i % 64) & 1) != 0; }
  void set(uint32_t i) {
    if (i < len_) words_[i / 64] |= uint64_t{1} << (i % 64);
  }
  void clear(uint32_t i) {
    if (i < len_) words_[i / 64] &= ~(uint64_t{1} << (i % 64));
  }

  // Whether any bit of [begin, end) is set; the range must lie below len().
  bool any_set(uint32_t begin, uint32_t end) const;
  // Sets every bit of [begin, end); the range must lie below len().
  void set_range(uint32_t begin, uint32_t end);
  // Number of set bits below len().
  uint64_t count_set() const;

  static size_t serialized_len_for(uint32_t len) { return flat_bitmap_serialized_len(len); }
  size_t serialized_len() const { return serialized_len_for(len_); }
  void serialize_to(std::vector<uint8_t>& out) const;
  // Exactly one serialized bitmap: the word count must match `len`.
  static Result<FlatBitmap> deserialize(ByteView bytes);

  friend bool operator==(const FlatBitmap&, const FlatBitmap&) = default;

 private:
  friend class SummaryBitmap;
  uint32_t len_ = 0;
  std::vector<uint64_t> words_;
};

class SummaryBitmap {
 public:
  SummaryBitmap() : SummaryBitmap(0) {}
  // `len` bits, every bit of every level set.
  explicit SummaryBitmap(uint32_t len);

  uint32_t len() const { return levels_.back().len(); }
  // Number of levels; level 0 is the root, the last one the leaf level.
  uint32_t get_height() const { return static_cast<uint32_t>(levels_.size()); }
  const FlatBitmap& level(uint32_t l) const { return levels_[l]; }
  const FlatBitmap& leaf() const { return levels_.back(); }

  // Bits at or beyond len() read as set (nothing there) and are never changed.
  bool get(uint32_t i) const { return i >= len() || leaf().get(i); }
  void set(uint32_t i);
  void clear(uint32_t i);
  // Lowest clear bit, or none.
  std::optional<uint32_t> first_clear() const;
  bool any_clear() const { return first_clear().has_value(); }

  static size_t serialized_len_for(uint32_t len) { return summary_bitmap_serialized_len(len); }
  size_t serialized_len() const { return serialized_len_for(len()); }
  void serialize_to(std::vector<uint8_t>& out) const;
  // Exactly one serialized bitmap. Checks the level count and lengths, the end offsets,
  // the unused bits (set) and the summary invariant.
  static Result<SummaryBitmap> deserialize(ByteView bytes);

  friend bool operator==(const SummaryBitmap&, const SummaryBitmap&) = default;

 private:
  std::vector<FlatBitmap> levels_;  // root first
};

}  // namespace nesk
