// The allocators' bitmaps: byte-exact serialized forms, ranges and counts, summaries that
// follow their words, and damaged bytes refused.
#include "tree_store/page_store/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace nesk {
namespace {

using Bytes = std::vector<uint8_t>;

// Checks the flat bitmap and the layered one built from it, mostly by comparing serialized bytes
// and single bits with values worked out by hand. In the layered form the last level holds the
// real bits, and a bit in a level above is set exactly when the word it stands for below is full,
// which is what lets first_clear find the lowest clear bit. One test compares long random runs
// with a simple model, and the refusal tests damage good bytes and expect Corrupted. The two
// helpers turn a layered bitmap into bytes and into its level lengths, top level first.
Bytes serialized(const SummaryBitmap& b) {
  Bytes out;
  b.serialize_to(out);
  return out;
}

std::vector<uint32_t> level_lengths(const SummaryBitmap& b) {
  std::vector<uint32_t> lengths;
  for (uint32_t l = 0; l < b.get_height(); ++l) lengths.push_back(b.level(l).len());
  return lengths;
}

// 70 bits need two 8-byte words after the 4-byte length, 20 bytes in all. Bit 65 is bit 1 of the
// second word, hence the 2 there.
TEST(FlatBitmapTest, SerializesLengthThenWords) {
  FlatBitmap b = FlatBitmap::all_clear(70);
  b.set(0);
  b.set(65);
  Bytes out;
  b.serialize_to(out);
  EXPECT_EQ(out, (Bytes{0x46, 0, 0, 0,                 //
                        1, 0, 0, 0, 0, 0, 0, 0,        //
                        2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(out.size(), b.serialized_len());
  auto back = FlatBitmap::deserialize(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

// Ranges are half-open: 60 to 130 covers 70 bits, with 130 itself left clear. The range crosses
// the word edges at 64 and 128, so it takes in two partial words and a whole one.
TEST(FlatBitmapTest, RangesAndCounts) {
  FlatBitmap b = FlatBitmap::all_clear(200);
  b.set_range(60, 130);
  EXPECT_EQ(b.count_set(), 70u);
  EXPECT_FALSE(b.get(59));
  EXPECT_TRUE(b.get(60));
  EXPECT_TRUE(b.get(129));
  EXPECT_FALSE(b.get(130));
  EXPECT_FALSE(b.any_set(0, 60));
  EXPECT_TRUE(b.any_set(0, 61));
  EXPECT_TRUE(b.any_set(129, 200));
  EXPECT_FALSE(b.any_set(130, 200));
  // Bits beyond the length never read as set and cannot be changed.
  b.set(200);
  EXPECT_FALSE(b.get(200));
  // The second word has room for 64 bits but only 6 belong to the bitmap, so the count must be 70
  // and not 128.
  EXPECT_EQ(FlatBitmap::all_set(70).count_set(), 70u);
}

TEST(FlatBitmapTest, RefusesMismatchedLengths) {
  const Bytes cases[] = {
      {},                             // no length
      {1, 0, 0},                      // short length
      {1, 0, 0, 0},                   // one bit, no word
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // no bits, one word
      {1, 0, 0, 0, 0, 0, 0},          // partial word
  };
  for (const Bytes& bytes : cases) {
    auto b = FlatBitmap::deserialize(bytes);
    ASSERT_FALSE(b) << bytes.size();
    EXPECT_TRUE(b.error().is<PageStoreError::Corrupted>());
  }
}

TEST(SummaryBitmapTest, LevelsAreStoredTopFirst) {
  struct Case {
    uint32_t len;
    std::vector<uint32_t> levels;
  };
  // Each level has one bit per 64-bit word of the level below, rounded up, until a level fits in
  // one word: 4097 bits fill 65 words, and 65 bits fill 2 words, giving 2, 65, 4097.
  const Case cases[] = {
      {1, {1}},
      {64, {64}},
      {65, {2, 65}},
      {1000, {16, 1000}},
      {4096, {64, 4096}},
      {4097, {2, 65, 4097}},
      {1u << 20, {4, 256, 16384, 1u << 20}},
  };
  for (const Case& c : cases) {
    SummaryBitmap b(c.len);
    EXPECT_EQ(b.len(), c.len);
    EXPECT_EQ(b.get_height(), c.levels.size());
    EXPECT_EQ(level_lengths(b), c.levels) << c.len;
    EXPECT_EQ(serialized(b).size(), SummaryBitmap::serialized_len_for(c.len));
  }
  // 4 bytes of height and two 4-byte level ends make 12; the root adds 4 + 8 and the leaf 4 + 16 *
  // 8, so 12 + 12 + 132 = 156.
  EXPECT_EQ(SummaryBitmap::serialized_len_for(1000), 156u);
}

TEST(SummaryBitmapTest, NewBitmapHasEveryBitSet) {
  SummaryBitmap b(70);
  EXPECT_FALSE(b.first_clear());
  for (uint32_t i = 0; i < 70; ++i) EXPECT_TRUE(b.get(i));
  // Unused bits of each level's last word are set as well.
  for (uint32_t l = 0; l < b.get_height(); ++l) {
    const FlatBitmap& level = b.level(l);
    for (size_t w = 0; w < level.num_words(); ++w) EXPECT_EQ(level.word(w), ~uint64_t{0});
  }
}

TEST(SummaryBitmapTest, SerializesByteForByte) {
  SummaryBitmap b(70);
  // Bit 65 is bit 1 of the leaf's second word, so that word's first byte becomes 0xFD. The word is
  // no longer full, so root bit 1 is cleared too and the root word shows the same byte.
  b.clear(65);
  const uint8_t ff = 0xFF;
  EXPECT_EQ(serialized(b), (Bytes{2, 0, 0, 0,      // two levels
                                  24, 0, 0, 0,     // root ends at 24
                                  44, 0, 0, 0,     // leaf ends at 44
                                  2, 0, 0, 0,      // root: 2 bits, bit 1 clear
                                  0xFD, ff, ff, ff, ff, ff, ff, ff,
                                  70, 0, 0, 0,     // leaf: 70 bits, bit 65 clear
                                  ff, ff, ff, ff, ff, ff, ff, ff,
                                  0xFD, ff, ff, ff, ff, ff, ff, ff}));
}

TEST(SummaryBitmapTest, SummaryFollowsItsWords) {
  SummaryBitmap b(5000);  // levels of 2, 79 and 5000 bits
  b.clear(4100);
  // 4100 / 64 is 64, so the clear bit shows at bit 64 of the middle level, and 64 / 64 puts it at
  // bit 1 of the top.
  EXPECT_FALSE(b.level(1).get(4100 / 64));
  EXPECT_FALSE(b.level(0).get(1));
  EXPECT_EQ(b.first_clear(), 4100u);
  b.clear(70);
  EXPECT_EQ(b.first_clear(), 70u);
  // Fills leaf word 1 again, so the change must travel up through both summaries, while the path
  // to 4100 stays clear.
  b.set(70);
  EXPECT_TRUE(b.level(1).get(1));
  EXPECT_TRUE(b.level(0).get(0));
  EXPECT_EQ(b.first_clear(), 4100u);
  b.set(4100);
  EXPECT_FALSE(b.first_clear());
  EXPECT_EQ(b, SummaryBitmap(5000));
}

TEST(SummaryBitmapTest, FirstClearMatchesASetOfClearBits) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  // The lengths lie on both sides of a word edge and reach four levels: 300000 bits need summaries
  // of 4688, 74 and 2. In the short bitmaps the steps hit the same bits again and again, so words
  // fill up and open repeatedly.
  for (uint32_t len : {1u, 64u, 65u, 1000u, 5000u, 300000u}) {
    SummaryBitmap b(len);
    std::set<uint32_t> clear;
    std::uniform_int_distribution<uint32_t> bit(0, len - 1);
    for (int step = 0; step < 3000; ++step) {
      uint32_t i = bit(rng);
      if (rng() % 2) {
        b.clear(i);
        clear.insert(i);
      } else {
        b.set(i);
        clear.erase(i);
      }
      ASSERT_EQ(b.get(i), !clear.count(i));
      auto first = b.first_clear();
      ASSERT_EQ(first.has_value(), !clear.empty());
      if (first) {
        // std::set is ordered, so its first element is the lowest clear bit, the one first_clear
        // must return.
        ASSERT_EQ(*first, *clear.begin());
      }
    }
    // deserialize checks the summary invariant of everything the steps did
    Bytes bytes = serialized(b);
    auto back = SummaryBitmap::deserialize(bytes);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(*back, b);
  }
}

TEST(SummaryBitmapTest, RefusesDamagedBytes) {
  SummaryBitmap good(70);
  good.clear(3);
  // Offsets used below: height at 0, level ends at 4 and 8, root length at 12, root word at 16,
  // leaf length at 24, leaf words at 28 and 36. With bit 3 clear, the root word's first byte is
  // 0xFE.
  const Bytes bytes = serialized(good);
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
  };
  const Case cases[] = {
      {"no levels", 0, 0},
      {"height too large", 0, 7},
      {"one level for 70 bits", 0, 1},
      {"root end before its start", 4, 8},
      {"root end beyond the bytes", 4, 200},
      {"leaf end short of the bytes", 8, 36},
      {"root length", 12, 3},
      {"leaf length needing three words", 24, 129},
      {"summary bit clear over a full word", 16, 0xFC},
      {"summary bit set over a word with a clear bit", 16, 0xFF},
      {"unused root bits clear", 16, 0x02},
      {"unused leaf bits clear", 43, 0x7F},
  };
  for (const Case& c : cases) {
    Bytes damaged = bytes;
    damaged[c.offset] = c.value;
    auto b = SummaryBitmap::deserialize(damaged);
    ASSERT_FALSE(b) << c.what;
    EXPECT_TRUE(b.error().is<PageStoreError::Corrupted>()) << c.what;
  }
  // The last level must end exactly at the end of the bytes, so one byte fewer and one byte more
  // are both refused.
  EXPECT_FALSE(SummaryBitmap::deserialize(ByteView(bytes).first(bytes.size() - 1)));
  Bytes longer = bytes;
  longer.push_back(0);
  EXPECT_FALSE(SummaryBitmap::deserialize(longer));
  EXPECT_FALSE(SummaryBitmap::deserialize(Bytes{1, 0}));
  // The undamaged bytes still load, so the refusals above come from the edits and not from the
  // base data.
  auto back = SummaryBitmap::deserialize(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, good);
}

}  // namespace
}  // namespace nesk
