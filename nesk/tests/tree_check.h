// A full structural check of a tree for the tests: key order inside and across pages,
// separators as upper bounds of their children, equal leaf depth, used lengths within the
// pages, and TreeRoot.length equal to the number of pairs. Gives every reachable page.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tree_pages.h"
#include "tree_store/btree_base.h"

namespace nesk::testing {

// Walks a tree depth first from its root and reports each broken rule as a test failure. Every
// call gets the key bounds its parent's separators impose, while one shape and one leaf level are
// shared by the whole recursion, gathering pages, pairs and the depth of the first leaf. A fatal
// assertion ends only the page at hand, so siblings are still visited and the totals may then be
// partial.
struct TreeShape {
  std::set<PageId> pages;
  std::size_t depth = 0;
  std::uint64_t pairs = 0;
  bool pending_checksums = false;  // some child checksum is still the placeholder
};

namespace detail {

inline std::string as_text(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The lower bound is exclusive and the upper inclusive, since a separator may equal the largest
// key of the child on its left. An unset bound means that side is open.
inline void check_page(PageStore& store, const TreeFormat& format, PageId page, std::size_t level,
                       const std::optional<std::string>& lower, const std::optional<std::string>& upper,
                       std::optional<std::size_t>& leaf_level, TreeShape& shape) {
  ASSERT_LT(level, kMaxTreeDepth);
  // Catches shared pages as well as cycles, and stops the descent before a page is counted twice.
  ASSERT_TRUE(shape.pages.insert(page).second) << "page " << page.to_string() << " reached twice";
  auto ref = store.read_page(page, ReadHint::None, nullptr);
  ASSERT_TRUE(ref) << ref.error().debug();
  ByteView bytes = ref->bytes.bytes();
  ASSERT_FALSE(bytes.empty());
  auto in_bounds = [&](ByteView key) {
    if (lower) {
      EXPECT_GT(compare_keys(format.order, key, view_of(*lower)), 0) << page.to_string();
    }
    if (upper) {
      EXPECT_LE(compare_keys(format.order, key, view_of(*upper)), 0) << page.to_string();
    }
  };
  if (bytes[0] == kLeafPage) {
    auto leaf = LeafView::open(page, bytes, format.key_width, format.value_width);
    ASSERT_TRUE(leaf) << leaf.error().debug();
    ASSERT_TRUE(leaf->total_length());
    // The first leaf reached sets the level that all later leaves are compared with.
    if (leaf_level) {
      EXPECT_EQ(*leaf_level, level) << "leaves at different depths";
    } else {
      leaf_level = level;
    }
    for (std::size_t i = 0; i < leaf->num_pairs(); ++i) {
      auto key = leaf->key(i);
      ASSERT_TRUE(key && leaf->value(i));
      in_bounds(*key);
      if (i > 0) {
        EXPECT_LT(compare_keys(format.order, *leaf->key(i - 1), *key), 0) << page.to_string();
      }
    }
    shape.pairs += leaf->num_pairs();
    return;
  }
  ASSERT_EQ(bytes[0], kBranchPage);
  auto branch = BranchView::open(page, bytes, format.key_width);
  ASSERT_TRUE(branch) << branch.error().debug();
  ASSERT_TRUE(branch->total_length());
  for (std::size_t i = 0; i < branch->num_keys(); ++i) {
    ASSERT_TRUE(branch->key(i));
    in_bounds(*branch->key(i));
    // Strict order, so equal neighbouring separators fail too.
    if (i > 0) {
      EXPECT_LT(compare_keys(format.order, *branch->key(i - 1), *branch->key(i)), 0);
    }
  }
  for (std::size_t c = 0; c < branch->child_count(); ++c) {
    if (*branch->checksum_of_child(c) == kPendingChecksum) shape.pending_checksums = true;
    // With separators c and f, child 0 gets keys up to c, child 1 those above c up to f, and child
    // 2 those above f. The outermost children inherit this page's own bounds.
    std::optional<std::string> lo = c == 0 ? lower : std::optional<std::string>(as_text(*branch->key(c - 1)));
    std::optional<std::string> hi = c == branch->num_keys() ? upper : std::optional<std::string>(as_text(*branch->key(c)));
    check_page(store, format, *branch->child_page_number(c), level + 1, lo, hi, leaf_level, shape);
  }
}

}  // namespace detail

inline TreeShape check_tree_shape(PageStore& store, const std::optional<TreeRoot>& root, const TreeFormat& format) {
  TreeShape shape;
  if (!root) return shape;
  std::optional<std::size_t> leaf_level;
  detail::check_page(store, format, root->root, 0, std::nullopt, std::nullopt, leaf_level, shape);
  // Levels count from 0, so a lone root leaf gives depth 1; an absent root returned earlier with
  // depth 0.
  shape.depth = leaf_level.value_or(0) + 1;
  EXPECT_EQ(shape.pairs, root->length);
  return shape;
}

}  // namespace nesk::testing
