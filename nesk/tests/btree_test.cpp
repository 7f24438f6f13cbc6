// Reading trees: lookups and walks against a map, small trees, unsigned key orders, and
// damaged trees that end a walk as Corrupted.
#include "tree_store/btree.h"

#include <gtest/gtest.h>

#include <random>

#include "tree_pages.h"
#include "tree_test_store.h"

namespace nesk {
namespace {

using testing::Bytes;
using testing::Child;
using testing::text_of;
using testing::view_of;
using testing::Width;
using Model = std::map<std::string, std::string>;

// The error stays empty when a walk ran to its end. After a failed walk, pairs still holds what
// was read before the failure.
struct Walked {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::optional<PageStoreError> error;
};

// Drains one walk into a Walked, so that a test can compare the complete sequence in one
// assertion. An error from opening the walk and one from a later step land in the same field.
Walked walk_all(const TreeReader& tree, const WalkBounds& bounds = {}, WalkOrder order = WalkOrder::Ascending) {
  Walked out;
  auto walk = tree.walk(bounds, order);
  if (!walk) {
    out.error = walk.error();
    return out;
  }
  for (;;) {
    // A step has three outcomes: an error, false at the end, or true with a pair ready. Key and
    // value are read only after true, and are stored as strings that do not depend on the walk's
    // position.
    auto more = walk->next();
    if (!more) {
      out.error = more.error();
      return out;
    }
    if (!*more) return out;
    out.pairs.emplace_back(text_of(walk->key()), text_of(walk->value()));
  }
}

// The reference answer for a bounded walk: from is inclusive, before is exclusive, and an absent
// bound leaves its side open. When from is not below before, the first key reached already stops
// the loop, so the result is empty.
std::vector<std::pair<std::string, std::string>> model_range(const Model& m, std::optional<std::string> from,
                                                             std::optional<std::string> before) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto it = from ? m.lower_bound(*from) : m.begin(); it != m.end(); ++it) {
    if (before && it->first >= *before) break;
    out.emplace_back(*it);
  }
  return out;
}

// Built with append: GCC 12 warns falsely about variable_key(i).
std::string variable_key(std::size_t i) {
  // The digits are not padded, so keys vary in length and their byte order departs from numeric
  // order: k12 sorts before k3.
  std::string key("k");
  key.append(std::to_string(i));
  return key;
}

// Padding to eight digits gives the keys the width of 8 that the fixed shapes declare, and makes
// byte order equal numeric order: 9 becomes 00000009 and sorts before 00000012.
std::string fixed_key(std::size_t i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08zu", i);
  return buf;
}

struct Shape {
  const char* name;
  // An empty width means that lengths vary from pair to pair; a set one is the exact byte count.
  Width kw, vw;
  std::size_t per_leaf, fanout;
  std::size_t value_len;  // 0: varied lengths
};

// GoogleTest finds this function by argument-dependent lookup and prints the shape's name in place
// of a dump of its bytes.
void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

class BtreeReadTest : public ::testing::TestWithParam<Shape> {};

// Trees built by the writers, read back against a map: lookups of present and absent
// keys, whole walks, and every kind of bounded walk in both orders.
TEST_P(BtreeReadTest, GetAndWalksAgreeWithAMap) {
  const Shape& shape = GetParam();
  auto store = testing::PoisoningStore::create();
  ASSERT_TRUE(store);
  Model model;
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < 600; ++i) {
    // Only multiples of 3 are stored, up to 1797, so the 1800 lookups below meet 600 present keys
    // and 1200 absent ones.
    std::string key = shape.kw ? fixed_key(i * 3) : variable_key(i * 3);
    // A fixed value width wins over value_len. With neither set, lengths fall in 0..39, so a value
    // can be empty.
    std::size_t len = shape.vw ? *shape.vw : (shape.value_len ? shape.value_len : rng() % 40);
    model[key] = std::string(len, static_cast<char>('a' + i % 26));
  }
  auto built = testing::build_tree(*store, model, shape.per_leaf, shape.fanout, shape.kw, shape.vw);
  ASSERT_GE(built.depth, 3u);
  ASSERT_TRUE(store->commit());
  TreeReader tree(*store, built.root, TreeFormat{shape.kw, shape.vw, KeyOrder::Bytes}, ReadHint::Clean);

  for (std::size_t i = 0; i < 1800; i += 1) {
    std::string key = shape.kw ? fixed_key(i) : variable_key(i);
    auto got = tree.get(view_of(key));
    ASSERT_TRUE(got) << got.error().debug();
    auto it = model.find(key);
    // The outer result tells of a failed read, the inner optional of an absent key. Both have to
    // be looked at before the value's bytes are.
    ASSERT_EQ(got->has_value(), it != model.end()) << key;
    if (*got) {
      EXPECT_EQ(text_of((*got)->bytes()), it->second);
    }
  }

  auto whole = walk_all(tree);
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(whole.pairs, model_range(model, std::nullopt, std::nullopt));
  auto backwards = walk_all(tree, {}, WalkOrder::Descending);
  ASSERT_FALSE(backwards.error);
  EXPECT_EQ(backwards.pairs, std::vector(whole.pairs.rbegin(), whole.pairs.rend()));

  auto first = model.begin()->first, last = model.rbegin()->first;
  // With fixed keys position 301 holds 00000903, and 904 is no multiple of 3. With variable keys
  // byte order puts k195 there, and k1950 lies past the largest stored number, 1797.
  auto middle = std::next(model.begin(), 301)->first;
  std::string between = shape.kw ? fixed_key(301 * 3 + 1) : middle + "0";  // no such key
  std::vector<std::optional<std::string>> bounds = {
      std::nullopt, std::string(), first, middle, between, last, last + "~", shape.kw ? fixed_key(5000) : "zz"};
  // For fixed-width keys a full-width key replaces the empty string; it equals the first key in
  // the tree.
  if (shape.kw) bounds[1] = fixed_key(0);
  // The 64 combinations include equal bounds and bounds in the wrong order, where the model yields
  // nothing and both walks must end at once without an error.
  for (const auto& from : bounds) {
    for (const auto& before : bounds) {
      // These are views into the strings held by bounds, which outlives both walks.
      std::optional<ByteView> f, b;
      if (from) f = view_of(*from);
      if (before) b = view_of(*before);
      auto expected = model_range(model, from, before);
      auto walked = walk_all(tree, WalkBounds{f, b});
      ASSERT_FALSE(walked.error);
      EXPECT_EQ(walked.pairs, expected) << "from " << from.value_or("-") << " before " << before.value_or("-");
      auto descending = walk_all(tree, WalkBounds{f, b}, WalkOrder::Descending);
      ASSERT_FALSE(descending.error);
      EXPECT_EQ(descending.pairs, std::vector(expected.rbegin(), expected.rend()))
          << "descending from " << from.value_or("-") << " before " << before.value_or("-");
    }
  }

  // Comparing the count with the set shows that no page comes twice; comparing it with the store's
  // allocations then shows that none is left out.
  std::size_t pages = 0;
  std::set<PageId> distinct;
  auto visitor = tree.visit_pages();
  for (;;) {
    auto page = visitor.next();
    ASSERT_TRUE(page);
    if (!*page) break;
    ++pages;
    distinct.insert(**page);
  }
  EXPECT_EQ(pages, distinct.size());
  EXPECT_EQ(pages, store->allocations());  // every page the builder wrote
}

INSTANTIATE_TEST_SUITE_P(Shapes, BtreeReadTest,
                         ::testing::Values(Shape{"Variable", {}, {}, 7, 4, 0},
                                           Shape{"FixedKeys", 8u, {}, 5, 3, 0},
                                           Shape{"FixedBoth", 8u, 4u, 9, 5, 0},
                                           // Leaves of several file pages each.
                                           Shape{"LargePages", {}, {}, 3, 3, 3000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reader that holds pages answers as one that does not; once it has served a few
// lookups, it reads only leaves through the store, its branches being held.
TEST(BtreeRead, HeldBranchPagesServeLongLivedReaders) {
  auto store = testing::PoisoningStore::create();
  ASSERT_TRUE(store);
  Model model;
  for (std::size_t i = 0; i < 600; ++i) model[variable_key(i * 3)] = std::string(i % 40, 'v');
  auto built = testing::build_tree(*store, model, 7, 4, {}, {});
  ASSERT_GE(built.depth, 4u);
  ASSERT_TRUE(store->commit());
  const TreeFormat format{std::nullopt, std::nullopt, KeyOrder::Bytes};
  // Declared before the reader that is given its address, so it is destroyed after that reader.
  HeldPages held;
  TreeReader holding(*store, built.root, format, ReadHint::Clean, &held);
  TreeReader plain(*store, built.root, format, ReadHint::Clean);
  // The first pass lets the reader gather its branch pages. The second asks for exactly one read
  // per lookup, whether the key is present or absent.
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < 1800; ++i) {
      const std::string key = variable_key(i);
      const std::uint64_t before = store->reads();
      auto got = holding.get(view_of(key));
      ASSERT_TRUE(got) << got.error().debug();
      // The difference is taken before plain.get runs, because both readers count their reads in
      // the same store.
      const std::uint64_t reads = store->reads() - before;
      auto expected = plain.get(view_of(key));
      ASSERT_TRUE(expected);
      ASSERT_EQ(got->has_value(), expected->has_value()) << key;
      if (*got) {
        EXPECT_EQ(text_of((*got)->bytes()), text_of((**expected).bytes()));
      }
      if (pass == 1) {
        EXPECT_EQ(reads, 1u) << "only the leaf is read, for " << key;
      }
    }
  }
}

TEST(BtreeRead, HeldPagesAnswerOnlyForTheirChecksum) {
  auto page = PageBytes::copy_of(view_of(std::string(64, 'b')));
  ASSERT_TRUE(page);
  const PageId id{0, 7, 0};
  const Checksum sum{1, 2}, other{1, 3};
  HeldPages held;
  EXPECT_EQ(held.find(id, sum), nullptr);
  // The loop runs until begin_lookup first answers true, and only then is a page offered to the
  // table.
  while (!held.begin_lookup()) {
  }
  held.hold(id, sum, *page);
  ASSERT_NE(held.find(id, sum), nullptr);
  // Equal data pointers show that the table shares the page's bytes instead of copying them.
  EXPECT_EQ(held.find(id, sum)->data(), page->data());
  // The id alone is not enough for a hit. If the page were rewritten under the same id, a lookup
  // with the new checksum must not get the old bytes.
  EXPECT_EQ(held.find(id, other), nullptr);
  EXPECT_EQ(held.find(PageId{0, 8, 0}, sum), nullptr);
  // Past its room the table holds no more pages, and what it holds stays.
  for (std::uint32_t i = 0; i < 5000; ++i) held.hold(PageId{1, i, 0}, sum, *page);
  EXPECT_NE(held.find(id, sum), nullptr);
  std::size_t found = 0;
  for (std::uint32_t i = 0; i < 5000; ++i) found += held.find(PageId{1, i, 0}, sum) != nullptr;
  // The bounds show only that the room is limited and that some of the offered pages fit; they
  // leave the exact capacity open.
  EXPECT_GT(found, 0u);
  EXPECT_LT(found, 5000u);
}

TEST(BtreeRead, SmallTrees) {
  auto store = testing::PoisoningStore::create();
  // A missing root stands for the empty tree, so lookups, walks and page visits have to answer
  // without one.
  TreeReader empty(*store, std::nullopt, TreeFormat{}, ReadHint::Clean);
  EXPECT_FALSE(*empty.get(view_of("a")));
  auto walked = walk_all(empty);
  EXPECT_TRUE(walked.pairs.empty());
  EXPECT_FALSE(*empty.visit_pages().next());
  EXPECT_EQ(store->reads(), 0u);  // an empty tree reads no page

  auto one = testing::build_tree(*store, {{"only", "pair"}}, 4, 4);
  ASSERT_TRUE(store->commit());
  TreeReader tree(*store, one.root, TreeFormat{}, ReadHint::Clean);
  const std::vector<std::pair<std::string, std::string>> only{{"only", "pair"}};
  EXPECT_EQ(walk_all(tree).pairs, only);
  EXPECT_EQ(walk_all(tree, {}, WalkOrder::Descending).pairs, only);
  EXPECT_TRUE(walk_all(empty, {}, WalkOrder::Descending).pairs.empty());
  EXPECT_EQ(tree.length(), 1u);
  auto value = *tree.get(view_of("only"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->to_string(), "pair");
}

TEST(BtreeRead, UnsignedKeyOrders) {
  auto store = testing::PoisoningStore::create();
  // Keys stored in numeric order, which differs from the order of their bytes.
  std::vector<std::array<std::uint8_t, 16>> keys;
  // Five ids with three sequence numbers each give 15 keys, where key i has id number i / 3 and
  // sequence number i % 3 of the lists.
  for (std::uint64_t id : {1, 2, 255, 256, 65536}) {
    for (std::uint64_t seq : {0, 1, 300}) keys.push_back(FreedPagesKey{TransactionId{id}, seq}.encode());
  }
  std::vector<testing::Pair> pairs;
  for (const auto& k : keys) pairs.push_back({std::string(k.begin(), k.end()), "v"});
  // The single leaf serves as the root, so the test depends on the search inside one page and not
  // on branches.
  Child leaf = testing::store_page(*store, testing::leaf_bytes(pairs, 16u, {}), 16u, {});
  ASSERT_TRUE(store->commit());
  TreeReader tree(*store, TreeRoot{leaf.page, leaf.checksum, pairs.size()}, TreeFormat::of(codec::kFreedPagesKey, codec::kBytes),
                  ReadHint::Clean);
  // The ids 1, 2 and 255 lie below this limit, which makes 3 * 3 = 9 pairs. The limit itself is
  // stored at position 9 and must stay out.
  auto limit = FreedPagesKey{TransactionId{256}, 0}.encode();
  auto walked = walk_all(tree, WalkBounds{std::nullopt, ByteView(limit)});
  ASSERT_EQ(walked.pairs.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(walked.pairs[i].first, pairs[i].key);
  // Descending from below the limit, down to and including (2, 1).
  auto from = FreedPagesKey{TransactionId{2}, 1}.encode();
  walked = walk_all(tree, WalkBounds{ByteView(from), ByteView(limit)}, WalkOrder::Descending);
  // The key (2, 1) sits at position 4, so positions 8 down to 4 remain: five pairs, with the lower
  // bound included.
  ASSERT_EQ(walked.pairs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(walked.pairs[i].first, pairs[8 - i].key);
  EXPECT_TRUE(*tree.get(keys[10]));
}

// Pages of a damaged file: every read that meets one ends with Corrupted.
TEST(BtreeRead, DamagedTreesEndWithCorrupted) {
  auto store = testing::PoisoningStore::create();
  Child leaf = testing::store_page(*store, testing::leaf_bytes({{"a", "1"}, {"b", "2"}}));
  // The byte 0xFF never occurs in UTF-8, so the page is well formed while its value is no valid
  // string.
  Bytes bad_string = testing::leaf_bytes({{"c", "\xff"}});
  Child bad_utf8 = testing::store_page(*store, bad_string);
  Bytes zero_pairs = testing::leaf_bytes({{"x", "9"}});
  // Overwrites the pair count in the leaf's header and leaves the rest of the page as built.
  store_u16(&zero_pairs[2], 0);
  Child empty_leaf = testing::store_page(*store, zero_pairs);
  Bytes odd_type = testing::leaf_bytes({{"x", "9"}});
  odd_type[0] = 3;
  Child odd = testing::store_page(*store, odd_type);

  // A branch naming itself as its last child, one naming itself first, and one whose
  // children run backwards (a later leaf holding smaller keys).
  PageId self;
  {
    auto page = store->allocate(200, PagePriority::High);
    // Only the id leaves this block. The page handle is gone by the time write_at opens the same
    // page to fill it.
    self = page->id;
  }
  auto write_at = [&](PageId id, const Bytes& bytes) {
    auto page = store->write_page(id);
    ASSERT_TRUE(page);
    std::copy(bytes.begin(), bytes.end(), page->data());
  };
  Child self_last = testing::store_page(*store, testing::branch_bytes({"b"}, {leaf, Child{}}));
  // The page is first stored with an empty second child to learn its id, then rewritten to name
  // that id.
  write_at(self_last.page, testing::branch_bytes({"b"}, {leaf, Child{self_last.page}}));
  write_at(self, testing::branch_bytes({"b"}, {Child{self}, leaf}));
  Child later = testing::store_page(*store, testing::leaf_bytes({{"0", "early"}}));
  Child backwards = testing::store_page(*store, testing::branch_bytes({"b"}, {leaf, later}));
  Child to_odd = testing::store_page(*store, testing::branch_bytes({"b"}, {leaf, odd}));
  Child to_empty = testing::store_page(*store, testing::branch_bytes({"b"}, {empty_leaf, leaf}));
  ASSERT_TRUE(store->commit());

  struct Case {
    const char* what;
    PageId root;
    // Here get_fails means that at least one of the two lookups fails. The visitor does not
    // compare keys or count pairs, so falling keys and an empty leaf pass it unnoticed.
    bool get_fails, walk_fails, visit_fails;
  } cases[] = {
      {"branch naming itself last", self_last.page, true, true, true},
      {"branch naming itself first", self, true, true, true},
      {"keys falling across leaves", backwards.page, false, true, false},
      {"child of unknown type", to_odd.page, true, true, true},
      {"leaf without pairs", to_empty.page, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TreeReader tree(*store, TreeRoot{c.root, kPendingChecksum, 3}, TreeFormat{}, ReadHint::Clean);
    bool get_failed = false;
    // The two keys lie on either side of the separator b, so together the lookups descend into
    // both children of each root.
    for (const char* key : {"a", "c"}) {
      auto got = tree.get(view_of(key));
      if (!got) {
        EXPECT_TRUE(got.error().is<PageStoreError::Corrupted>()) << got.error().debug();
      }
      get_failed |= !got;
    }
    EXPECT_EQ(get_failed, c.get_fails);
    for (WalkOrder order : {WalkOrder::Ascending, WalkOrder::Descending}) {
      auto walked = walk_all(tree, {}, order);
      EXPECT_EQ(walked.error.has_value(), c.walk_fails) << "descending: " << (order == WalkOrder::Descending);
      if (walked.error) {
        EXPECT_TRUE(walked.error->is<PageStoreError::Corrupted>()) << walked.error->debug();
      }
    }
    auto visitor = tree.visit_pages();
    std::optional<PageStoreError> visit_error;
    // The step limit keeps the test finite should a visitor circle through a branch that names
    // itself.
    for (int i = 0; i < 1000 && !visit_error; ++i) {
      auto page = visitor.next();
      if (!page) visit_error = page.error();
      else if (!*page) break;
    }
    EXPECT_EQ(visit_error.has_value(), c.visit_fails);
    if (visit_error) {
      EXPECT_TRUE(visit_error->is<PageStoreError::Corrupted>());
    }
  }

  TreeReader strings(*store, TreeRoot{bad_utf8.page, bad_utf8.checksum, 1}, TreeFormat{}, ReadHint::Clean);
  // The lookup succeeds because it hands out the bytes undecoded; the bad string shows up only in
  // to_string.
  auto value = *strings.get(view_of("c"));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->to_string().error().is<PageStoreError::Corrupted>());
}

}  // namespace
}  // namespace nesk
