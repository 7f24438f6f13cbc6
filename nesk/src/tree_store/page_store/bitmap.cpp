// The flat and summary bitmaps of the allocators: their operations and their on-disk forms.
#include "tree_store/page_store/bitmap.h"

#include <bit>
#include <string>

namespace nesk {

namespace {

// A summary bit may be set only when the word below it equals this value.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Mask of the bits of word `w` that lie in [begin, end).
uint64_t range_mask(size_t w, uint32_t begin, uint32_t end) {
  uint64_t lo = uint64_t{w} * 64;
  uint64_t from = begin > lo ? begin - lo : 0;
  uint64_t to = end - lo >= 64 ? 64 : end - lo;
  // Shifting a 64-bit value by 64 is undefined, so a fully covered upper end is handled apart.
  uint64_t upper = to == 64 ? kAllOnes : (uint64_t{1} << to) - 1;
  return upper & ~((uint64_t{1} << from) - 1);
}

// Leaf length first, then each level above it, up to one of at most 64 bits.
std::vector<uint32_t> level_lengths_bottom_up(uint32_t len) {
  // Each level has one bit per word of the level below, rounded up: 5000 leaf bits give 5000, 79,
  // 2. A length of 0 still yields one level, which has no words.
  std::vector<uint32_t> lengths{len};
  while (lengths.back() > 64) lengths.push_back((lengths.back() + 63) / 64);
  return lengths;
}

}  // namespace

void append_u32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

void append_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  out.insert(out.end(), b, b + 8);
}

FlatBitmap FlatBitmap::all_clear(uint32_t len) {
  FlatBitmap b;
  b.len_ = len;
  b.words_.assign((size_t{len} + 63) / 64, 0);
  return b;
}

FlatBitmap FlatBitmap::all_set(uint32_t len) {
  FlatBitmap b;
  b.len_ = len;
  // With the unused bits set as well, a partly used last word can still reach kAllOnes, which
  // SummaryBitmap relies on to mark it full.
  b.words_.assign((size_t{len} + 63) / 64, kAllOnes);
  return b;
}

bool FlatBitmap::any_set(uint32_t begin, uint32_t end) const {
  // An empty range must leave here, because end - 1 would wrap around when end is 0.
  if (begin >= end) return false;
  for (size_t w = begin / 64; w <= (end - 1) / 64; ++w) {
    if (words_[w] & range_mask(w, begin, end)) return true;
  }
  return false;
}

void FlatBitmap::set_range(uint32_t begin, uint32_t end) {
  if (begin >= end) return;
  for (size_t w = begin / 64; w <= (end - 1) / 64; ++w) words_[w] |= range_mask(w, begin, end);
}

uint64_t FlatBitmap::count_set() const {
  uint64_t n = 0;
  for (size_t w = 0; w < words_.size(); ++w) {
    uint64_t bits = words_[w];
    // The unused bits may be set, as all_set leaves them, so they are masked off. A length that is
    // a multiple of 64 has none, and the mask would then wrongly drop the whole word.
    if (w + 1 == words_.size() && len_ % 64 != 0) bits &= (uint64_t{1} << (len_ % 64)) - 1;
    n += static_cast<uint64_t>(std::popcount(bits));
  }
  return n;
}

void FlatBitmap::serialize_to(std::vector<uint8_t>& out) const {
  append_u32(out, len_);
  for (uint64_t w : words_) append_u64(out, w);
}

Result<FlatBitmap> FlatBitmap::deserialize(ByteView bytes) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) {
    return corrupted("bitmap of " + std::to_string(bytes.size()) + " bytes");
  }
  uint32_t len = load_u32(bytes.data());
  size_t words = (bytes.size() - 4) / 8;
  // Checked before the resize, so the memory allocated is bounded by the input and not by the
  // stored length. The unused bits are left as read; their required value differs between callers.
  if (words != (size_t{len} + 63) / 64) {
    return corrupted("bitmap of " + std::to_string(len) + " bits stored in " +
                                                std::to_string(words) + " words");
  }
  FlatBitmap b;
  b.len_ = len;
  b.words_.resize(words);
  for (size_t w = 0; w < words; ++w) b.words_[w] = load_u64(bytes.data() + 4 + 8 * w);
  return b;
}

SummaryBitmap::SummaryBitmap(uint32_t len) {
  std::vector<uint32_t> lengths = level_lengths_bottom_up(len);
  // The lengths come leaf first, so they are walked backwards to put the root at level 0.
  for (auto it = lengths.rbegin(); it != lengths.rend(); ++it) levels_.push_back(FlatBitmap::all_set(*it));
}

void SummaryBitmap::set(uint32_t i) {
  if (i >= len()) return;
  for (size_t l = levels_.size(); l-- > 0;) {
    FlatBitmap& level = levels_[l];
    level.set(i);
    // A word that is still not full was not full before either, so its summary bit is already
    // clear and the levels above need no change.
    if (level.word(i / 64) != kAllOnes) return;
    i /= 64;
  }
}

// One clear bit makes every word above it not full, so the clearing goes on up to the root: leaf
// bit 200 also clears bit 3 one level up, then bit 0 if there is a further level.
void SummaryBitmap::clear(uint32_t i) {
  if (i >= len()) return;
  for (size_t l = levels_.size(); l-- > 0;) {
    levels_[l].clear(i);
    i /= 64;
  }
}

std::optional<uint32_t> SummaryBitmap::first_clear() const {
  const FlatBitmap& root = levels_.front();
  if (root.num_words() == 0 || root.word(0) == kAllOnes) return std::nullopt;
  // Each level's lowest clear bit names the word to look at in the next one. With 200 bits, a root
  // whose lowest clear bit is 2 leads to leaf word 2, and five low ones there give 2 * 64 + 5 =
  // 133.
  uint64_t pos = static_cast<uint64_t>(std::countr_one(root.word(0)));
  for (size_t l = 1; l < levels_.size(); ++l) {
    // Holds by the summary invariant, which deserialize checks.
    if (pos >= levels_[l].num_words() || levels_[l].word(pos) == kAllOnes) return std::nullopt;
    pos = pos * 64 + static_cast<uint64_t>(std::countr_one(levels_[l].word(pos)));
  }
  if (pos >= len()) return std::nullopt;
  return static_cast<uint32_t>(pos);
}

void SummaryBitmap::serialize_to(std::vector<uint8_t>& out) const {
  append_u32(out, get_height());
  // Offsets count from this bitmap's first byte, not from the start of `out`, which may already
  // hold other data.
  size_t end = 4 + 4 * levels_.size();
  for (const FlatBitmap& level : levels_) {
    end += level.serialized_len();
    append_u32(out, static_cast<uint32_t>(end));
  }
  for (const FlatBitmap& level : levels_) level.serialize_to(out);
}

Result<SummaryBitmap> SummaryBitmap::deserialize(ByteView bytes) {
  auto damaged = [](const std::string& what) { return corrupted("summary bitmap: " + what); };
  if (bytes.size() < 4) return damaged("too short");
  uint32_t height = load_u32(bytes.data());
  // A 32-bit leaf length never needs more than six levels.
  if (height == 0 || height > 6) return damaged("height " + std::to_string(height));
  size_t start = 4 + 4 * size_t{height};
  if (bytes.size() < start) return damaged("too short for its end offsets");

  SummaryBitmap b;
  // The default constructor made one empty level, which must go before the stored ones are
  // appended.
  b.levels_.clear();
  for (uint32_t l = 0; l < height; ++l) {
    uint32_t end = load_u32(bytes.data() + 4 + 4 * size_t{l});
    // Rejecting an end below the start keeps end - start from wrapping around; an empty slice
    // passes here and fails in FlatBitmap::deserialize.
    if (end < start || end > bytes.size()) return damaged("end offset " + std::to_string(end) + " out of range");
    auto level = FlatBitmap::deserialize(bytes.subspan(start, end - start));
    if (!level) return unexpected(std::move(level).error());
    b.levels_.push_back(std::move(level).value());
    start = end;
  }
  if (start != bytes.size()) return damaged("trailing bytes");

  // The leaf length alone fixes the number of levels and the length of each.
  std::vector<uint32_t> lengths = level_lengths_bottom_up(b.len());
  if (lengths.size() != height) return damaged("height does not match its length");
  for (uint32_t l = 0; l < height; ++l) {
    const FlatBitmap& level = b.levels_[l];
    if (level.len() != lengths[height - 1 - l]) return damaged("level lengths do not match");
    // Unused bits of the last word are always set.
    if (level.len() % 64 != 0 && (~level.word(level.num_words() - 1) >> (level.len() % 64)) != 0) {
      return damaged("unused bits clear");
    }
    if (l + 1 < height) {
      const FlatBitmap& below = b.levels_[l + 1];
      for (uint32_t i = 0; i < level.len(); ++i) {
        if (level.get(i) != (below.word(i) == kAllOnes)) return damaged("summary does not match its level");
      }
    }
  }
  return b;
}

}  // namespace nesk
