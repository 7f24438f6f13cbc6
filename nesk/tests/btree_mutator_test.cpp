// Tree changes: in-place edits of uncommitted leaves, split points and size limits, merges on
// removal, the allocator restored by an abort after a failure, and damaged trees refused.
#include "tree_store/btree_mutator.h"

#include <gtest/gtest.h>

#include <random>

#include "tree_check.h"
#include "tree_pages.h"
#include "tree_test_store.h"

namespace nesk {
namespace {

using testing::Child;
using testing::text_of;
using testing::view_of;

const TreeFormat kStrings = TreeFormat::of(codec::kString, codec::kString);

// One store and a write transaction on one tree; commit() settles, commits and hands the
// freed pages back as a commit without readers would.
struct Fixture {
  explicit Fixture(std::uint32_t page_size = 512) : store(testing::PoisoningStore::create(page_size)) { begin(); }

  void begin(std::optional<TreeRoot> root = std::nullopt) {
    freed.clear();
    tree.emplace(*store, root, kStrings, freed);
  }
  std::optional<TreeRoot> commit() {
    auto settled = tree->settle_checksums();
    EXPECT_TRUE(settled);
    EXPECT_TRUE(store->commit());
    for (PageId p : freed) EXPECT_TRUE(store->free(p));
    begin(*settled);
    return *settled;
  }
  void insert(const std::string& key, const std::string& value) {
    auto r = tree->insert(view_of(key), view_of(value));
    ASSERT_TRUE(r) << r.error().debug();
  }
  std::optional<std::string> remove(const std::string& key) {
    auto r = tree->remove(view_of(key));
    EXPECT_TRUE(r) << r.error().debug();
    if (!r || !*r) return std::nullopt;
    return text_of((*r)->bytes());
  }
  PageRef root_page() { return *store->read_page(tree->root()->root, ReadHint::None, nullptr); }
  testing::TreeShape shape() { return testing::check_tree_shape(*store, tree->root(), kStrings); }
  // A committed tree built by the writers.
  void build(const std::map<std::string, std::string>& pairs, std::size_t per_leaf, std::size_t fanout) {
    auto built = testing::build_tree(*store, pairs, per_leaf, fanout);
    EXPECT_TRUE(store->commit());
    begin(built.root);
  }

  std::size_t released_or_freed() const { return freed.size() + tree->released_pages().size(); }

  std::unique_ptr<testing::PoisoningStore> store;
  std::vector<PageId> freed;
  std::optional<TreeWriter> tree;
};

std::vector<std::string> keys_of_leaf(const PageRef& page) {
  auto leaf = *LeafView::open(page.id, page.bytes.bytes(), std::nullopt, std::nullopt);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < leaf.num_pairs(); ++i) keys.push_back(text_of(*leaf.key(i)));
  return keys;
}

std::vector<std::string> separators(const PageRef& page) {
  auto branch = *BranchView::open(page.id, page.bytes.bytes(), std::nullopt);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < branch.num_keys(); ++i) keys.push_back(text_of(*branch.key(i)));
  return keys;
}

PageRef child_page(Fixture& f, const PageRef& branch, std::size_t i) {
  auto view = *BranchView::open(branch.id, branch.bytes.bytes(), std::nullopt);
  return *f.store->read_page(*view.child_page_number(i), ReadHint::None, nullptr);
}

TEST(BtreeInsert, InPlaceEditsOfAnUncommittedLeaf) {
  Fixture f(4096);
  ASSERT_NO_FATAL_FAILURE(f.insert("k", "v"));
  ASSERT_TRUE(f.tree->root());
  EXPECT_EQ(f.tree->root()->checksum, kPendingChecksum);
  EXPECT_EQ(f.tree->length(), 1u);
  const PageId leaf = f.tree->root()->root;
  const std::uint64_t allocations = f.store->allocations();

  // A second and third pair, a growing and a shrinking replacement: all in place.
  ASSERT_NO_FATAL_FAILURE(f.insert("a", "1"));
  ASSERT_NO_FATAL_FAILURE(f.insert("z", "26"));
  auto previous = f.tree->insert(view_of("k"), view_of("a longer value"));
  ASSERT_TRUE(previous && *previous);
  EXPECT_EQ(text_of((*previous)->bytes()), "v");
  previous = f.tree->insert(view_of("k"), view_of("s"));
  EXPECT_EQ(text_of((**previous).bytes()), "a longer value");
  EXPECT_EQ(f.tree->root()->root, leaf);
  EXPECT_EQ(f.store->allocations(), allocations);
  EXPECT_EQ(f.tree->length(), 3u);
  // The edited page holds exactly what a writer gives the same pairs.
  auto same_as_written = [&](const std::vector<testing::Pair>& pairs) {
    testing::Bytes want = testing::leaf_bytes(pairs);
    ByteView got = f.root_page().bytes.bytes();
    ASSERT_GE(got.size(), want.size());
    EXPECT_EQ(testing::Bytes(got.begin(), got.begin() + want.size()), want);
  };
  same_as_written({{"a", "1"}, {"k", "s"}, {"z", "26"}});
  EXPECT_EQ(f.remove("k"), "s");  // far below half a page: the root leaf is rebuilt
  same_as_written({{"a", "1"}, {"z", "26"}});
  EXPECT_EQ(f.released_or_freed(), 1u);
}

// In-place edits leave exactly the bytes a writer gives the new pairs, for every mix of
// fixed and variable widths.
TEST(LeafEditor, EditsAreByteExact) {
  std::mt19937_64 rng(5);
  struct Widths {
    testing::Width kw, vw;
  } widths[] = {{{}, {}}, {4u, {}}, {{}, 3u}, {4u, 3u}};
  for (const Widths& w : widths) {
    for (int round = 0; round < 200; ++round) {
      std::vector<testing::Pair> pairs;
      std::size_t n = 1 + rng() % 6;
      for (std::size_t i = 0; i < n; ++i) {
        std::string key = w.kw ? std::string(*w.kw, static_cast<char>('a' + 2 * i)) : std::string(1 + rng() % 5, static_cast<char>('a' + 2 * i));
        pairs.push_back({key, std::string(w.vw ? *w.vw : rng() % 6, 'v')});
      }
      testing::Bytes page = testing::leaf_bytes(pairs, w.kw, w.vw, 64);
      std::fill(page.end() - 64, page.end(), 0xee);  // past the used length: kept
      const int mode = rng() % 3;
      std::size_t i = rng() % (n + (mode == 0 ? 1 : 0));
      LeafEditor editor(PageId{}, page, TreeFormat{w.kw, w.vw, KeyOrder::Bytes});
      testing::Pair fresh{w.kw ? std::string(*w.kw, static_cast<char>('a' + 2 * i - 1)) : std::string(rng() % 4, 'n'),
                          std::string(w.vw ? *w.vw : rng() % 9, 'N')};
      if (mode == 0) {
        if (!w.kw && i > 0) fresh.key = pairs[i - 1].key + "~";  // between its neighbours
        if (!w.kw && i == 0) fresh.key = "";
        ASSERT_TRUE(editor.insert_in_place(i, false, view_of(fresh.key), view_of(fresh.value)));
        pairs.insert(pairs.begin() + i, fresh);
      } else if (mode == 1) {
        fresh.key = pairs[i].key;
        ASSERT_TRUE(editor.insert_in_place(i, true, view_of(fresh.key), view_of(fresh.value)));
        pairs[i] = fresh;
      } else {
        if (n == 1) {
          EXPECT_EQ(editor.remove_in_place(i).error().get_if<PageStoreError::Corrupted>()->message, "assertion failed: num_pairs > 1");
          continue;
        }
        ASSERT_TRUE(editor.remove_in_place(i));
        pairs.erase(pairs.begin() + i);
      }
      testing::Bytes want = testing::leaf_bytes(pairs, w.kw, w.vw);
      ASSERT_EQ(testing::Bytes(page.begin(), page.begin() + want.size()), want) << "mode " << mode << " at " << i;
      EXPECT_EQ(page.back(), 0xee);
    }
  }
  // The space test: room, the count limit, and appends only on pages of several file pages.
  testing::Bytes spacious = testing::leaf_bytes({{"b", "2"}, {"d", "4"}}, {}, {}, 100);
  auto small = *LeafView::open(PageId{0, 1, 0}, spacious, std::nullopt, std::nullopt);
  auto large = *LeafView::open(PageId{0, 1, 1}, spacious, std::nullopt, std::nullopt);
  const TreeLimits limits;
  EXPECT_TRUE(LeafEditor::fits_in_place(small, 0, false, 1, 91, limits));
  EXPECT_FALSE(LeafEditor::fits_in_place(small, 0, false, 1, 92, limits));
  EXPECT_TRUE(LeafEditor::fits_in_place(small, 1, true, 1, 101, limits));
  EXPECT_FALSE(LeafEditor::fits_in_place(small, 1, true, 1, 102, limits));
  EXPECT_FALSE(LeafEditor::fits_in_place(small, 0, false, 1, 1, TreeLimits{kMaxPageUsedLength, 2}));
  EXPECT_TRUE(LeafEditor::fits_in_place(small, 0, true, 1, 1, TreeLimits{kMaxPageUsedLength, 2}));
  EXPECT_FALSE(LeafEditor::fits_in_place(small, 0, false, 1, 1, TreeLimits{spacious.size() - 100 + 9, 100}));
  EXPECT_FALSE(LeafEditor::fits_in_place(large, 1, false, 1, 1, limits));
  EXPECT_TRUE(LeafEditor::fits_in_place(large, 2, false, 1, 1, limits));

  testing::Bytes page = testing::leaf_bytes({{"a", "1"}});
  EXPECT_EQ(LeafEditor(PageId{}, page, kStrings).remove_in_place(1).error().get_if<PageStoreError::Corrupted>()->message, "assertion failed: i < num_pairs");
  EXPECT_FALSE(LeafEditor(PageId{}, page, kStrings).insert_in_place(1, false, view_of("b"), view_of("2")));
}

// Leaves split where the key and value bytes first reach half of the total; the left
// page is allocated first and its last key goes up.
TEST(BtreeInsert, LeafSplitPoint) {
  Fixture f(512);
  const std::size_t lengths[] = {10, 150, 10, 10, 30, 10, 10, 40, 20, 100, 60, 80, 5, 5};
  std::vector<testing::Pair> pairs;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    pairs.push_back({std::string(1, static_cast<char>('a' + i)), std::string(lengths[i], 'v')});
  }
  std::size_t inserted = 0;
  while (inserted < pairs.size() && (!f.tree->root() || f.shape().depth == 1)) {
    ASSERT_NO_FATAL_FAILURE(f.insert(pairs[inserted].key, pairs[inserted].value));
    ++inserted;
  }
  ASSERT_EQ(f.shape().depth, 2u);
  // The split came with the first insertion that no longer fit the page.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < inserted; ++i) total += 1 + lengths[i];
  std::size_t d = 0;
  for (std::uint64_t sum = 0; d + 1 < inserted;) {
    sum += 1 + lengths[d++];
    if (sum >= total / 2) break;
  }
  PageRef root = f.root_page();
  EXPECT_EQ(separators(root), std::vector<std::string>{pairs[d - 1].key});
  PageRef left = child_page(f, root, 0), right = child_page(f, root, 1);
  EXPECT_EQ(keys_of_leaf(left).size(), d);
  EXPECT_EQ(keys_of_leaf(right).size(), inserted - d);
  EXPECT_LT(left.id, right.id);
}

TEST(BtreeInsert, BranchesSplitAtTheMiddleKeyButNeverWithTwoKeys) {
  Fixture f(512);
  // Pairs of more than a page each, so that every one gets a leaf of its own.
  auto key = [](int i) { return std::string(300, static_cast<char>('a' + i)); };
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(f.insert(key(i), std::string(300, 'v')));
  PageRef root = f.root_page();
  ASSERT_EQ(root.bytes.bytes()[0], kBranchPage);
  EXPECT_EQ(separators(root).size(), 2u);  // 688 bytes, more than a page, yet whole
  EXPECT_EQ(f.shape().depth, 2u);
  ASSERT_NO_FATAL_FAILURE(f.insert(key(3), std::string(300, 'v')));
  root = f.root_page();
  EXPECT_EQ(separators(root), std::vector<std::string>{key(1)});  // the middle key moved up
  EXPECT_EQ(f.shape().depth, 3u);
  EXPECT_EQ(separators(child_page(f, root, 0)), std::vector<std::string>{key(0)});
  EXPECT_EQ(separators(child_page(f, root, 1)), std::vector<std::string>{key(2)});
}

TEST(BtreeInsert, ALargeSinglePairKeepsItsPage) {
  Fixture f(4096);
  ASSERT_NO_FATAL_FAILURE(f.insert("m", std::string(5000, 'L')));
  auto committed = f.commit();
  ASSERT_NO_FATAL_FAILURE(f.insert("a", "small"));
  ASSERT_NO_FATAL_FAILURE(f.insert("z", "small"));
  PageRef root = f.root_page();
  auto branch = *BranchView::open(root.id, root.bytes.bytes(), std::nullopt);
  ASSERT_EQ(branch.child_count(), 3u);
  EXPECT_EQ(*branch.child_page_number(1), committed->root);
  EXPECT_EQ(*branch.checksum_of_child(1), committed->checksum);
  EXPECT_TRUE(f.freed.empty());
}

TEST(BtreeInsert, SortedInsertsEditLeavesInPlace) {
  Fixture f(4096);
  const std::size_t n = 20000;
  for (std::size_t i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%08zu", i);
    ASSERT_NO_FATAL_FAILURE(f.insert(key, "value"));
  }
  // A split leaves a half-full leaf behind and rebuilds its parent: about three pages
  // per leaf filled, not one per pair.
  EXPECT_LT(f.store->allocations(), n / 20);
  EXPECT_EQ(f.tree->length(), n);
  auto root = f.commit();
  EXPECT_TRUE(*check_tree(*f.store, root, std::nullopt, std::nullopt));
}

TEST(BtreeRemove, AbsentKeysAndTheLastPair) {
  Fixture f(512);
  f.build({{"a", "1"}, {"b", "2"}}, 4, 4);
  const auto root = f.tree->root();
  EXPECT_EQ(f.remove("c"), std::nullopt);
  EXPECT_EQ(f.tree->root(), root);
  EXPECT_TRUE(f.freed.empty());
  EXPECT_TRUE(f.tree->released_pages().empty());

  // Far below a third of a page: the committed root leaf is rebuilt without the pair.
  EXPECT_EQ(f.remove("a"), "1");
  EXPECT_NE(f.tree->root()->root, root->root);
  EXPECT_EQ(f.freed, std::vector<PageId>{root->root});
  EXPECT_EQ(keys_of_leaf(f.root_page()), std::vector<std::string>{"b"});
  EXPECT_EQ(f.remove("b"), "2");
  EXPECT_FALSE(f.tree->root());
  EXPECT_EQ(f.tree->released_pages().size(), 1u);
}

TEST(BtreeRemove, MergesWithTheRightSiblingForTheFirstChildElseWithTheLeft) {
  Fixture f(512);
  f.build({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}, {"g", "7"}, {"h", "8"}}, 2, 4);
  ASSERT_EQ(separators(f.root_page()), (std::vector<std::string>{"b", "d", "f"}));
  std::vector<PageId> before;
  for (std::size_t i = 0; i < 4; ++i) before.push_back(child_page(f, f.root_page(), i).id);
  const PageId old_root = f.tree->root()->root;

  EXPECT_EQ(f.remove("d"), "4");  // child 1 merges with child 0; "b" goes
  EXPECT_EQ(separators(f.root_page()), (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(keys_of_leaf(child_page(f, f.root_page(), 0)), (std::vector<std::string>{"a", "b", "c"}));
  // The leaf, its sibling and the branch, each listed once.
  EXPECT_EQ(f.freed, (std::vector<PageId>{before[1], before[0], old_root}));

  f.commit();
  EXPECT_EQ(f.remove("a"), "1");  // child 0 merges with child 1; "d" goes
  EXPECT_EQ(separators(f.root_page()), (std::vector<std::string>{"f"}));
  EXPECT_EQ(keys_of_leaf(child_page(f, f.root_page(), 0)), (std::vector<std::string>{"b", "c", "e", "f"}));

  // The last two leaves merge, the root branch is left with one child and collapses.
  EXPECT_EQ(f.remove("h"), "8");
  EXPECT_EQ(f.root_page().bytes.bytes()[0], kLeafPage);
  EXPECT_EQ(keys_of_leaf(f.root_page()), (std::vector<std::string>{"b", "c", "e", "f", "g"}));
  EXPECT_EQ(f.shape().depth, 1u);
  EXPECT_EQ(f.tree->length(), 5u);
}

// A failed insert leaves the root as it was; aborting the transaction then leaves the
// allocator as before it.
TEST(BtreeInsert, AbortAfterAFailureRestoresTheAllocator) {
  auto probe = [](testing::PoisoningStore& store) {
    std::vector<PageId> ids;
    for (std::uint64_t bytes : {512, 2048, 512, 4096}) ids.push_back(store.allocate(bytes, PagePriority::Low)->id);
    EXPECT_TRUE(store.discard());
    return ids;
  };
  for (std::uint64_t fail_at : {1, 2, 3}) {
    SCOPED_TRACE(fail_at);
    Fixture f(512);
    std::map<std::string, std::string> pairs;
    for (int i = 0; i < 40; ++i) pairs[std::string("k").append(std::to_string(100 + i))] = std::string(30, 'v');
    f.build(pairs, 6, 3);
    const auto root = f.tree->root();
    const auto expected = probe(*f.store);
    f.store->fail_allocation_after(fail_at);
    auto r = f.tree->insert(view_of("k1005"), view_of(std::string(400, 'x')));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PageStoreError::Io>());
    EXPECT_EQ(f.tree->root(), root);
    EXPECT_FALSE(f.tree->insert(view_of("x"), view_of("y")));  // only an abort helps now
    ASSERT_TRUE(f.store->discard());
    EXPECT_EQ(probe(*f.store), expected);
    f.begin(root);
    EXPECT_EQ(f.shape().pairs, 40u);
  }
}

TEST(BtreeInsert, SizeLimits) {
  Fixture f(512);
  static const std::uint8_t byte = 0;
  auto huge = [](std::uint64_t len) { return ByteView(&byte, len); };  // never read: refused first
  struct Case {
    std::uint64_t key, value, reported;
  } cases[] = {
      {1, (3ull << 30) + 1, (3ull << 30) + 1},
      {(3ull << 30) + 1, (3ull << 30) + 1, (3ull << 30) + 1},
      {(3ull << 30) + 2, 1, (3ull << 30) + 2},
      {3ull << 30, 4026531840ull - (3ull << 30) + 1, 4026531841ull},
  };
  for (const Case& c : cases) {
    auto r = f.tree->insert(huge(c.key), huge(c.value));
    ASSERT_FALSE(r);
    auto refused = r.error().get_if<PageStoreError::ValueTooLarge>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->length, c.reported);
    EXPECT_EQ(r.error().display(), "The value (length=" + std::to_string(c.reported) +
                                       ") being inserted exceeds the maximum of 3GiB");
  }
  EXPECT_FALSE(f.tree->root());
  EXPECT_EQ(f.store->allocations(), 0u);
}

// Pages that no allocation could hold: with small limits the mend is cheap to reach.
TEST(BtreeInsert, SplitsKeepEveryPageWithinTheLimits) {
  {
    // A split point moved: the byte rule would leave five pairs on the right, one more
    // than a page may hold here.
    Fixture f(512);
    f.build({{"a", std::string(200, 'v')}, {"b", "1"}, {"c", "2"}, {"d", "3"}, {"e", "4"}}, 5, 4);
    f.tree->set_limits(TreeLimits{1u << 20, 4});
    ASSERT_NO_FATAL_FAILURE(f.insert("f", "5"));
    PageRef root = f.root_page();
    EXPECT_EQ(separators(root), std::vector<std::string>{"b"});
    EXPECT_EQ(keys_of_leaf(child_page(f, root, 1)), (std::vector<std::string>{"c", "d", "e", "f"}));
  }
  {
    // A pair larger than any page: refused before anything changes.
    Fixture f(512);
    f.tree->set_limits(TreeLimits{1024, kMaxPageEntries});
    ASSERT_NO_FATAL_FAILURE(f.insert("a", std::string(900, 'v')));
    auto r = f.tree->insert(view_of("b"), view_of(std::string(1100, 'v')));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<PageStoreError::ValueTooLarge>()) << r.error().debug();
    EXPECT_EQ(r.error().get_if<PageStoreError::ValueTooLarge>()->length, 1101u);
    ASSERT_NO_FATAL_FAILURE(f.insert("c", "still usable"));
  }
  {
    // A two-key branch that cannot hold its keys: refused, the root as it was.
    Fixture f(512);
    f.tree->set_limits(TreeLimits{1024, kMaxPageEntries});
    auto key = [](char c) { return std::string(500, c); };
    ASSERT_NO_FATAL_FAILURE(f.insert(key('a'), "1"));
    ASSERT_NO_FATAL_FAILURE(f.insert(key('b'), "2"));
    const auto root = f.tree->root();
    auto r = f.tree->insert(view_of(key('c')), view_of("3"));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<PageStoreError::ValueTooLarge>()) << r.error().debug();
    EXPECT_EQ(r.error().get_if<PageStoreError::ValueTooLarge>()->length, 501u);
    EXPECT_EQ(f.tree->root(), root);
    // Pages changed on the way up; the abort gives back what the refused insert allocated.
    const std::uint64_t allocated = f.store->live_uncommitted().size();
    EXPECT_FALSE(f.tree->insert(view_of("d"), view_of("4")));
    ASSERT_TRUE(f.store->discard());
    EXPECT_EQ(allocated, 4u);  // the two leaves and the root of before, and the refused leaf
  }
}


// Changes of a damaged tree stop with Corrupted, never an internal fault, and never loop.
TEST(BtreeMutate, DamagedTreesRefuseChangesAsCorrupted) {
  Fixture f(512);
  PageStore& store = *f.store;
  Child leaf = testing::store_page(store, testing::leaf_bytes({{"a", "1"}, {"b", "2"}}));
  testing::Bytes zero_pairs = testing::leaf_bytes({{"x", "9"}});
  store_u16(&zero_pairs[2], 0);
  Child empty_leaf = testing::store_page(store, zero_pairs);
  testing::Bytes odd_type = testing::leaf_bytes({{"x", "9"}});
  odd_type[0] = 3;
  Child odd = testing::store_page(store, odd_type);
  testing::Bytes wild_offset = testing::leaf_bytes({{"c", "3"}, {"d", "4"}});
  store_u32(&wild_offset[4 + 8 + 4], 5000);
  Child wild = testing::store_page(store, wild_offset);
  Child self = testing::store_page(store, testing::branch_bytes({"b"}, {leaf, Child{}}));
  {
    auto page = f.store->write_page(self.page);
    testing::Bytes bytes = testing::branch_bytes({"b"}, {leaf, Child{self.page}});
    std::copy(bytes.begin(), bytes.end(), page->data());
  }
  Child inner = testing::store_page(store, testing::branch_bytes({"c"}, {testing::store_page(store, testing::leaf_bytes({{"c", "3"}})),
                                                                    testing::store_page(store, testing::leaf_bytes({{"d", "4"}}))}));
  Child to_leaf_and_branch = testing::store_page(store, testing::branch_bytes({"b"}, {leaf, inner}));
  Child to_odd = testing::store_page(store, testing::branch_bytes({"b"}, {leaf, odd}));
  Child to_empty = testing::store_page(store, testing::branch_bytes({"b"}, {empty_leaf, leaf}));
  Child to_wild = testing::store_page(store, testing::branch_bytes({"b"}, {leaf, wild}));
  ASSERT_TRUE(f.store->commit());

  struct Case {
    const char* what;
    PageId root;
  } cases[] = {{"branch naming itself", self.page},         {"children of different depths", to_leaf_and_branch.page},
               {"child of unknown type", to_odd.page},      {"leaf without pairs", to_empty.page},
               {"value offsets beyond the page", to_wild.page}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool refused = false;
    for (const char* key : {"a", "b", "c", "d", "z"}) {
      for (bool insert : {true, false}) {
        std::vector<PageId> freed;
        TreeWriter tree(store, TreeRoot{c.root, kPendingChecksum, 4}, kStrings, freed);
        auto r = insert ? tree.insert(view_of(key), view_of(std::string(300, 'v'))) : tree.remove(view_of(key));
        if (!r) {
          refused = true;
          auto damage = r.error().get_if<PageStoreError::Corrupted>();
          ASSERT_TRUE(damage) << r.error().debug();
          EXPECT_EQ(damage->message.rfind("assertion failed", 0), std::string::npos) << damage->message;
        }
        ASSERT_TRUE(f.store->discard());
      }
    }
    EXPECT_TRUE(refused);
  }
}

}  // namespace
}  // namespace nesk
