// Tree pages: worked sizes and layouts, what the checksum covers, search and routing, the
// codecs and records, byte-key order, and damaged pages reported as Corrupted, never read
// out of bounds.
#include "tree_store/btree_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "tree_pages.h"
#include "tree_store/page_store/xxh3.h"

#define XXH_INLINE_ALL
#include <xxhash.h>
#include "tree_test_store.h"

namespace nesk {
namespace {

using testing::Bytes;
using testing::Child;
using testing::Pair;
using testing::view_of;
using testing::Width;

// Checks leaf and branch pages from their bytes up to whole trees. Helpers build pages from pairs
// or children, and the tests then read them through LeafView and BranchView, hash them, or edit
// bytes at known offsets to see which error comes back. Codecs, key orders and records are
// compared with worked values, and the checksum and byte comparison with independent references.
// The last test builds a tree in a store and commits it before verifying it. This page number is
// mostly a label: it gives the error texts their "r0.5/0".
const PageId kPage{0, 5, 0};

// For another kind of error it returns a text with its own prefix, so a comparison with an
// expected message fails and still shows what came back.
std::string corruption_of(const PageStoreError& e) {
  auto c = e.get_if<PageStoreError::Corrupted>();
  return c ? c->message : "not Corrupted: " + e.debug();
}

TEST(BtreePages, WorkedSizesAndLayouts) {
  // One pair of an empty key and an empty value: header, one key end, one value end.
  Bytes leaf = testing::leaf_bytes({{"", ""}});
  EXPECT_EQ(leaf, (Bytes{1, 0, 1, 0, 12, 0, 0, 0, 12, 0, 0, 0}));

  // Fixed 8-byte keys and values: no offset arrays at all.
  Bytes fixed = testing::leaf_bytes({{"aaaaaaaa", "AAAAAAAA"}, {"bbbbbbbb", "BBBBBBBB"}, {"cccccccc", "CCCCCCCC"}}, 8u, 8u);
  // 4 header bytes plus 3 * 16 bytes of pairs. The keys stand together ahead of the values, so a
  // pair is not contiguous.
  ASSERT_EQ(fixed.size(), 52u);
  EXPECT_EQ(testing::text_of(ByteView(fixed).subspan(4)), "aaaaaaaabbbbbbbbccccccccAAAAAAAABBBBBBBBCCCCCCCC");

  // A branch with one one-byte key: its key end entry, at 8 + 48, holds 61.
  Bytes branch = testing::branch_bytes({"k"}, {Child{PageId{0, 1, 0}}, Child{PageId{0, 2, 1}}});
  // 8 header bytes, 2 children at 16 bytes of checksum and 8 of page number, one 4-byte key end
  // and the key byte: 8 + 48 + 4 + 1 = 61.
  ASSERT_EQ(branch.size(), 61u);
  EXPECT_EQ(load_u32(&branch[56]), 61u);
  EXPECT_EQ(branch[60], 'k');
  // The checksums of all children come first, then the page numbers, so the second page number
  // follows two 16-byte checksums and one 8-byte number, at offset 48.
  EXPECT_EQ(PageId::decode(&branch[8 + 32 + 8]), (PageId{0, 2, 1}));
  EXPECT_EQ(Checksum::decode(&branch[8 + 16]), kPendingChecksum);

  // Mixed widths: variable keys with fixed values.
  Bytes mixed = testing::leaf_bytes({{"ab", "1234"}, {"c", "5678"}}, std::nullopt, 4u);
  auto view = LeafView::open(kPage, mixed, std::nullopt, 4u);
  ASSERT_TRUE(view);
  EXPECT_EQ(mixed.size(), leaf_required_bytes(2, 3, 8, std::nullopt, 4u));
  EXPECT_EQ(*view->total_length(), mixed.size());
  EXPECT_EQ(testing::text_of(*view->value(1)), "5678");
  auto b = *view->pair_bounds(1);
  EXPECT_EQ(b.key_start, 14u);
  EXPECT_EQ(b.value_end, 23u);
  EXPECT_EQ(*view->bytes_of_pairs(0, 2), 11u);
}

// The kernel chosen at run time (AVX2 where the processor has it) hashes as the portable
// one does, at every length and alignment that its loops treat apart.
TEST(BtreePages, ChecksumKernelsAgree) {
  // Must hold the longest view at the largest offset, 69999 + 7 = 70006 bytes.
  std::vector<std::uint8_t> bytes(70016);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& b : bytes) {
    // An xorshift step gives the same varied bytes on each run. Its state must start nonzero,
    // since zero would stay zero.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  // XXH3 treats inputs of up to 16, 128 and 240 bytes in separate ways and longer ones in blocks
  // of 1024, so the lengths sit on and around those edges.
  for (std::size_t len : {0, 1, 3, 16, 17, 128, 129, 240, 241, 255, 256, 1023, 1024, 1025, 4096, 65536, 69999}) {
    for (std::size_t offset : {0, 1, 7}) {
      const ByteView view(bytes.data() + offset, len);
      // The reference value comes from the xxhash library, not from the engine's own code.
      const XXH128_hash_t portable = XXH3_128bits(view.data(), view.size());
      EXPECT_EQ(xxh3_checksum(view), (Checksum{portable.low64, portable.high64})) << len << " at " << offset;
    }
  }
}

TEST(BtreePages, ChecksumCoversExactlyTheUsedLength) {
  // The known XXH3 128-bit hash of empty input. It pins the algorithm and also which half goes
  // into low and which into high.
  Checksum empty = xxh3_checksum(ByteView());
  EXPECT_EQ(empty.low, 0x6001c324468d497fULL);
  EXPECT_EQ(empty.high, 0x99aa06d3014798d8ULL);

  struct Case {
    Bytes page;
    std::function<Result<Checksum>(const Bytes&)> sum;
  } cases[] = {
      {testing::leaf_bytes({{"a", "1"}, {"b", "22"}}, {}, {}, 16),
       [](const Bytes& p) { return checksum_of_leaf(kPage, p, std::nullopt, std::nullopt); }},
      {testing::branch_bytes({"m"}, {Child{PageId{0, 1, 0}}, Child{PageId{0, 2, 0}}}, {}, 16),
       [](const Bytes& p) { return checksum_of_branch(kPage, p, std::nullopt); }},
  };
  for (auto& c : cases) {
    // Both pages were built with 16 spare bytes at the end, and the checksum must stop just before
    // them.
    std::size_t used = c.page.size() - 16;
    auto base = c.sum(c.page);
    ASSERT_TRUE(base);
    EXPECT_EQ(*base, xxh3_checksum(ByteView(c.page).first(used)));
    Bytes after = c.page;
    // Changes the first byte past the used part; a checksum that ran one byte too far would
    // differ.
    after[used] ^= 0xff;
    EXPECT_EQ(*c.sum(after), *base);
    Bytes reserved = c.page;
    reserved[1] ^= 0xff;  // reserved, yet inside the checksum
    EXPECT_NE(*c.sum(reserved), *base);
  }

  // This page has 25 bytes: 4 of header, 8 of key ends, 8 of value ends, 2 of keys and 3 of
  // values. The last value end, at offset 16, gives the used length, so 40 must be refused before
  // anything is hashed.
  Bytes short_leaf = testing::leaf_bytes({{"a", "1"}, {"b", "22"}});
  store_u32(&short_leaf[4 + 8 + 4], 40);  // last value end beyond the 21 bytes
  EXPECT_EQ(corruption_of(checksum_of_leaf(kPage, short_leaf, std::nullopt, std::nullopt).error()),
            "Leaf page r0.5/0 corrupted. Last offset 40 beyond end of data 25");
  Bytes short_branch = testing::branch_bytes({"m"}, {Child{PageId{0, 1, 0}}, Child{PageId{0, 2, 0}}});
  // With one key the only key end is at 56 and gives the branch's used length; 70 lies beyond the
  // 61 bytes.
  store_u32(&short_branch[56], 70);
  EXPECT_EQ(corruption_of(checksum_of_branch(PageId{0, 12, 0}, short_branch, std::nullopt).error()),
            "Branch page r0.12/0 corrupted. Last offset 70 beyond end of data 61");
}

TEST(BtreePages, SearchAndRoute) {
  Bytes leaf = testing::leaf_bytes({{"b", "1"}, {"d", "2"}, {"f", "3"}});
  auto view = LeafView::open(kPage, leaf, std::nullopt, std::nullopt);
  ASSERT_TRUE(view);
  Bytes branch = testing::branch_bytes({"b", "d", "f"}, {Child{PageId{0, 1, 0}}, Child{PageId{0, 2, 0}},
                                                         Child{PageId{0, 3, 0}}, Child{PageId{0, 4, 0}}});
  auto bview = BranchView::open(kPage, branch, std::nullopt);
  ASSERT_TRUE(bview);
  // The index is that of the first key not below the query: "c" gives 1, where it would be
  // inserted, and "g" gives 3, the number of pairs. The leaf keys and the branch separators are
  // the same, so one index serves both checks.
  struct Case {
    const char* query;
    std::size_t index;
    bool found;
  } cases[] = {{"a", 0, false}, {"b", 0, true}, {"c", 1, false}, {"d", 1, true},
               {"e", 2, false}, {"f", 2, true}, {"g", 3, false}, {"", 0, false}};
  for (const Case& c : cases) {
    auto s = view->search(view_of(c.query), KeyOrder::Bytes);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->index, c.index) << c.query;
    EXPECT_EQ(s->found, c.found) << c.query;
    // A separator equal to the query routes to its own child; past the last, the last.
    auto r = bview->route(view_of(c.query), KeyOrder::Bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->child, c.index) << c.query;
    // Child i was given page index i + 1, so the page number proves that the right entry was read.
    EXPECT_EQ(r->page, (PageId{0, static_cast<std::uint32_t>(c.index + 1), 0}));
  }
  // Three keys have indexes 0 to 2 and four children 0 to 3; one past either end must fail instead
  // of reading on.
  EXPECT_FALSE(view->key(3));
  EXPECT_FALSE(bview->child_page_number(4));
  EXPECT_TRUE(bview->checksum_of_child(3));
}

TEST(BtreePages, CodecsAndRecords) {
  struct Codec {
    TypeCodec codec;
    Width width;
    std::string_view name;
  } codecs[] = {
      {codec::kString, std::nullopt, "String"},
      {codec::kUnit, 0u, "()"},
      {codec::kSavepointId, 8u, "nesk::SavepointId"},
      {codec::kSerializedSavepoint, std::nullopt, "nesk::SerializedSavepoint"},
      {codec::kFreedPagesKey, 16u, ""},
      {codec::kTableName, std::nullopt, ""},
  };
  for (const Codec& c : codecs) {
    EXPECT_EQ(c.codec.fixed_width, c.width) << c.name;
    EXPECT_EQ(c.codec.alignment, 1u) << c.name;
    EXPECT_EQ(c.codec.type_name(), (TypeName{TypeClassification::Internal, std::string(c.name)}));
  }

  // Numeric keys compare as numbers, where their little-endian bytes would not.
  auto freed = [](std::uint64_t id, std::uint64_t seq) { return FreedPagesKey{TransactionId{id}, seq}.encode(); };
  // In little-endian bytes the id 1 starts with 01 and 256 with 00, so byte order puts a after b
  // although its number is smaller. b and c share an id, which leaves the decision to the second
  // number.
  auto a = freed(1, 256), b = freed(256, 0), c = freed(256, 1);
  EXPECT_LT(compare_keys(KeyOrder::U64Pair, a, b), 0);
  EXPECT_LT(compare_keys(KeyOrder::U64Pair, b, c), 0);
  EXPECT_GT(compare_keys(KeyOrder::Bytes, a, b), 0);
  EXPECT_EQ(FreedPagesKey::decode(c), (FreedPagesKey{TransactionId{256}, 1}));
  std::uint8_t one[8], big[8];
  // The 256 is in one and the 1 in big, so the U64 order must find one greater; compared as bytes,
  // 00 01 would come before 01 00.
  store_u64(one, 256);
  store_u64(big, 1);
  EXPECT_GT(compare_keys(KeyOrder::U64, one, big), 0);
  // The unit order finds the two equal although one has 8 bytes and the other none.
  EXPECT_EQ(compare_keys(KeyOrder::Unit, one, ByteView()), 0);
  EXPECT_LT(compare_keys(KeyOrder::Bytes, view_of("ab"), view_of("abc")), 0);
  // 0xc3 is above 'z' (0x7a) only as an unsigned byte; a signed comparison would turn the order
  // round.
  EXPECT_GT(compare_keys(KeyOrder::Bytes, view_of("\xc3\xa9"), view_of("z")), 0);

  TypeName string{TypeClassification::Internal, "String"};
  auto encoded = encode_type_name(string);
  EXPECT_EQ(encoded, (Bytes{1, 'S', 't', 'r', 'i', 'n', 'g'}));
  EXPECT_EQ(*decode_type_name(encoded), string);
  EXPECT_EQ(decode_type_name(Bytes{2, 'X'})->classification, TypeClassification::UserDefined);
  // In turn: no classification byte, two unknown classifications, and a name that is not valid
  // UTF-8.
  for (const Bytes& bad : {Bytes{}, Bytes{3, 'X'}, Bytes{0}, Bytes{1, 0xff}}) {
    EXPECT_TRUE(decode_type_name(bad).error().is<PageStoreError::Corrupted>());
  }

  TreeRoot root{PageId{1, 2, 3}, Checksum{4, 5}, 6};
  std::uint8_t record[kOptionalTreeRootLen];
  encode_optional_tree_root(root, record);
  EXPECT_EQ(record[0], 1);
  EXPECT_EQ(decode_optional_tree_root(record), root);
  record[0] = 7;  // any presence byte but zero
  EXPECT_EQ(decode_optional_tree_root(record), root);
  // The record still holds the encoded root, so this also shows that encoding an absent root
  // overwrites all its bytes with zeros.
  encode_optional_tree_root(std::nullopt, record);
  EXPECT_EQ(Bytes(record, record + kOptionalTreeRootLen), Bytes(kOptionalTreeRootLen, 0));
  EXPECT_EQ(decode_optional_tree_root(record), std::nullopt);

  EXPECT_TRUE(decode_string(view_of("caf\xc3\xa9"), kPage));
  // In turn: a sequence cut short, an overlong form of NUL, a surrogate, a code point above
  // U+10FFFF, and a byte that UTF-8 never uses.
  for (std::string_view bad : {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
    EXPECT_EQ(corruption_of(decode_string(view_of(bad), kPage).error()),
              "Page r0.5/0 corrupted. Stored string is not valid UTF-8");
  }
}

TEST(BtreePages, ByteKeysCompareAsTheirBytesAtEveryLengthAndPosition) {
  // Word-wise comparison covers 8 to 32 common bytes; the lengths around its edges, a
  // difference at each position, and bytes above 0x7f (unsigned) against the reference.
  auto reference = [](const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return -1;
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end()) ? 1 : 0;
  };
  // Only the sign of compare_keys matters, so results are reduced to -1, 0 or 1 before they are
  // compared with the reference.
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40}) {
    std::vector<std::uint8_t> base(len);
    // The bytes run from 0x41 to at most 0x68, so none equals a replacement below: 0x00 and 0x40
    // always sort lower, 0x80 and 0xff always higher.
    for (std::size_t i = 0; i < len; ++i) base[i] = static_cast<std::uint8_t>(0x41 + i);
    for (std::size_t at = 0; at < len; ++at) {
      for (std::uint8_t byte : {std::uint8_t{0x00}, std::uint8_t{0x40}, std::uint8_t{0x80}, std::uint8_t{0xff}}) {
        auto other = base;
        other[at] = byte;
        EXPECT_EQ(sign(compare_keys(KeyOrder::Bytes, base, other)), reference(base, other)) << len << " " << at;
        EXPECT_EQ(sign(compare_keys(KeyOrder::Bytes, other, base)), reference(other, base)) << len << " " << at;
      }
    }
    // One zero byte more must make the key greater. A comparison that padded the shorter key with
    // zeros would call the two equal.
    auto longer = base;
    longer.push_back(0);
    EXPECT_LT(compare_keys(KeyOrder::Bytes, base, longer), 0) << len;
    EXPECT_GT(compare_keys(KeyOrder::Bytes, longer, base), 0) << len;
    EXPECT_EQ(compare_keys(KeyOrder::Bytes, base, base), 0) << len;
  }
}

// A writer does not stop at a broken precondition; the error comes back from finish, so callers
// must check its result before they use the page.
TEST(BtreePages, WritersReportBrokenPreconditions) {
  Bytes page(256);
  EXPECT_EQ(corruption_of(BranchWriter(page, 0, std::nullopt).finish().error()), "assertion failed: num_keys > 0");
  {
    // Announces two pairs but writes one.
    LeafWriter w(page, 2, 2, std::nullopt, std::nullopt);
    w.write_pair(view_of("a"), view_of("1"));
    EXPECT_EQ(corruption_of(w.finish().error()), "assertion failed: pairs written == num_pairs");
  }
  {
    LeafWriter w(page, 1, 8, 8u, std::nullopt);
    w.write_pair(view_of("short"), view_of("1"));
    EXPECT_EQ(corruption_of(w.finish().error()), "assertion failed: key.len() == fixed key width");
  }
  {
    LeafWriter w(page, 1, 1, std::nullopt, std::nullopt);
    w.write_pair(view_of("long"), view_of("1"));
    EXPECT_EQ(corruption_of(w.finish().error()), "assertion failed: key bytes <= provisioned_key_bytes");
  }
  {
    Bytes small(20);
    // Header, two end entries and the 4-byte key take 16 of the 20 bytes, which leaves 4 for a
    // 25-byte value. The test asks only that finish fails, not for a certain message.
    LeafWriter w(small, 1, 4, std::nullopt, std::nullopt);
    w.write_pair(view_of("four"), view_of("far too long for the page"));
    EXPECT_FALSE(w.finish());
  }
  {
    BranchWriter w(page, 2, std::nullopt);
    w.set_first_child(PageId{}, kPendingChecksum);
    w.append_key_and_child(view_of("a"), PageId{}, kPendingChecksum, 1);
    EXPECT_EQ(corruption_of(w.finish().error()), "assertion failed: n == keys written so far");
  }
}

// Each damaged page must be refused as Corrupted by the first read that meets the damage,
// and no read may leave the page's memory (AddressSanitizer watches the exact-size buffers).
TEST(BtreePages, DamagedPagesAreCorruptedNeverOutOfBounds) {
  // Offsets edited below: key ends at 4, 8 and 12, value ends at 16, 20 and 24, keys from 28,
  // values from 34 to 40. The intact key ends are 29, 31 and 34, so a second one of 20 falls below
  // the first.
  const Bytes leaf = testing::leaf_bytes({{"a", "1"}, {"bb", "22"}, {"ccc", "333"}});
  // With both widths fixed there are no end arrays, so the page has 4 + 2 * 5 = 14 bytes. A count
  // of 3 would need 19, and a key width of 8 would need 22.
  const Bytes fixed_leaf = testing::leaf_bytes({{"aaaa", "1"}, {"bbbb", "2"}}, 4u, 1u);
  // Three children fill 8 to 80, the two key ends stand at 80 and 84, and the keys take 88 to 90.
  const Bytes branch = testing::branch_bytes({"b", "d"}, {Child{PageId{0, 1, 0}}, Child{PageId{0, 2, 0}},
                                                          Child{PageId{0, 3, 0}}});
  struct Case {
    const char* what;
    Bytes page;
    Width kw, vw;
  };
  // Takes the page by value, so each edit starts from an intact copy and the cases don't affect
  // one another.
  auto edit = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return b;
  };
  std::vector<Case> cases = {
      {"empty page", Bytes{}, {}, {}},
      {"unknown type", edit(leaf, [](Bytes& b) { b[0] = 7; }), {}, {}},
      {"leaf shorter than its header", Bytes{1, 0, 1}, {}, {}},
      {"leaf without pairs", edit(leaf, [](Bytes& b) { store_u16(&b[2], 0); }), {}, {}},
      {"leaf offset arrays beyond the page", edit(leaf, [](Bytes& b) { store_u16(&b[2], 9000); }), {}, {}},
      {"leaf key end beyond the page", edit(leaf, [](Bytes& b) { store_u32(&b[8], 5000); }), {}, {}},
      {"leaf key end below the previous", edit(leaf, [](Bytes& b) { store_u32(&b[8], 20); }), {}, {}},
      {"leaf first key end below the key area", edit(leaf, [](Bytes& b) { store_u32(&b[4], 3); }), {}, {}},
      {"leaf value end beyond the page", edit(leaf, [](Bytes& b) { store_u32(&b[24], 0xffffffff); }), {}, {}},
      {"leaf value end below the value area", edit(leaf, [](Bytes& b) { store_u32(&b[16], 2); }), {}, {}},
      {"fixed-width leaf beyond the page", edit(fixed_leaf, [](Bytes& b) { store_u16(&b[2], 3); }), 4u, 1u},
      {"fixed-width leaf read with a wider width", fixed_leaf, 8u, 1u},
      {"branch shorter than its header", Bytes{2, 0, 1, 0, 0}, {}, {}},
      {"branch without keys", edit(branch, [](Bytes& b) { store_u16(&b[2], 0); }), {}, {}},
      {"branch arrays beyond the page", edit(branch, [](Bytes& b) { store_u16(&b[2], 3); }), {}, {}},
      {"branch key end beyond the page", edit(branch, [](Bytes& b) { store_u32(&b[8 + 72 + 4], 200); }), {}, {}},
      {"branch key end below the previous", edit(branch, [](Bytes& b) { store_u32(&b[8 + 72 + 4], 10); }), {}, {}},
      {"branch first key below the key area", edit(branch, [](Bytes& b) { store_u32(&b[8 + 72], 4); }), {}, {}},
      {"fixed-width branch beyond the page", branch, 40u, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An exact-size heap copy, so that any read past the end is caught.
    std::unique_ptr<std::uint8_t[]> heap(new std::uint8_t[c.page.size() + 1]);
    std::copy(c.page.begin(), c.page.end(), heap.get());
    ByteView bytes(heap.get(), c.page.size());
    std::optional<std::string> failure;
    // Keeps only the first failure, since the checks below concern the first read that meets the
    // damage.
    auto note = [&](const PageStoreError& e) {
      if (!failure) failure = corruption_of(e);
    };
    auto type = page_type(kPage, bytes);
    if (!type) {
      note(type.error());
    } else if (*type == kLeafPage) {
      auto v = LeafView::open(kPage, bytes, c.kw, c.vw);
      if (!v) {
        note(v.error());
      } else {
        // The queries fall on, between and beyond the keys, so that searches take different paths
        // through the entries.
        for (const char* q : {"", "a", "bb", "c", "ccc", "zz"}) {
          auto s = v->search(view_of(q), KeyOrder::Bytes);
          if (!s) note(s.error());
        }
        // A search may never touch the damaged entry, so each one is also read by index.
        // damaged_entry supplies the error for an entry whose bounds cannot be read.
        for (std::size_t i = 0; i < v->num_pairs(); ++i) {
          if (!v->pair_bounds(i)) note(v->damaged_entry(i).error);
        }
        auto sum = checksum_of_leaf(kPage, bytes, c.kw, c.vw);
        if (!sum) note(sum.error());
      }
    } else {
      auto v = BranchView::open(kPage, bytes, c.kw);
      if (!v) {
        note(v.error());
      } else {
        for (const char* q : {"", "a", "b", "c", "d", "e"}) {
          auto r = v->route(view_of(q), KeyOrder::Bytes);
          if (!r) note(r.error());
        }
        for (std::size_t i = 0; i < v->num_keys(); ++i) {
          if (!v->key(i)) note(v->damaged_entry(i).error);
        }
        auto sum = checksum_of_branch(kPage, bytes, c.kw);
        if (!sum) note(sum.error());
      }
    }
    ASSERT_TRUE(failure);
    // Damage in a stored page must not be reported in the words used for a caller's broken
    // precondition.
    EXPECT_EQ(failure->rfind("assertion failed", 0), std::string::npos) << *failure;
    // The first letter is left out so that "Page", "Leaf page" and "Branch page" all match.
    EXPECT_NE(failure->find("age r0.5/0 corrupted. "), std::string::npos) << *failure;
  }
}

TEST(BtreePages, CheckTree) {
  auto store = testing::PoisoningStore::create();
  ASSERT_TRUE(store);
  std::map<std::string, std::string> pairs;
  // The numbers all have four digits, so the map's text order is also their numeric order. Value
  // lengths run from 0 to 49, which includes an empty value.
  for (int i = 0; i < 50; ++i) pairs["key" + std::to_string(1000 + i)] = std::string(i, 'v');
  auto tree = testing::build_tree(*store, pairs, 4, 3);
  // At least three levels, so that there are branches below the root and verification has to
  // descend through them.
  ASSERT_GE(tree.depth, 3u);
  ASSERT_TRUE(store->commit());  // verification reads committed pages
  EXPECT_TRUE(*check_tree(*store, tree.root, std::nullopt, std::nullopt));
  // No root means an empty table, which counts as intact.
  EXPECT_TRUE(*check_tree(*store, std::nullopt, std::nullopt, std::nullopt));

  TreeRoot wrong = *tree.root;
  // The pages stay as they are and only the expected root checksum is wrong, so a mismatch at the
  // very top must be noticed.
  wrong.checksum = kPendingChecksum;
  EXPECT_FALSE(*check_tree(*store, wrong, std::nullopt, std::nullopt));

  // A branch whose child checksum is still pending, a child outside the file, a child of
  // unknown type: mismatches, not errors.
  Child leaf = testing::store_page(*store, testing::leaf_bytes({{"a", "1"}}));
  Bytes bad_type = testing::leaf_bytes({{"b", "2"}});
  bad_type[0] = 9;
  Child odd_child;
  {
    auto odd = store->allocate(bad_type.size(), PagePriority::Low);
    std::copy(bad_type.begin(), bad_type.end(), odd->data());
    // The checksum is taken over the bytes with the unknown type, so it matches the page and
    // leaves the type as the only thing to object to.
    odd_child = Child{odd->id, xxh3_checksum(bad_type)};
  }
  // The first child is intact in each round and the parent's own checksum is right, so the
  // mismatch has to come from the second child.
  for (Child second : {Child{leaf.page, kPendingChecksum}, Child{PageId{0, 4000, 0}, leaf.checksum}, odd_child}) {
    Child parent = testing::store_page(*store, testing::branch_bytes({"a"}, {leaf, second}));
    ASSERT_TRUE(store->commit());
    // The star reads the answer out of the result, so the call itself must succeed and answer
    // false.
    EXPECT_FALSE(*check_tree(*store, TreeRoot{parent.page, parent.checksum, 2}, std::nullopt, std::nullopt));
  }
}

}  // namespace
}  // namespace nesk
