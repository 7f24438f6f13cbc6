// The range walk over a tree in key order and the visit of every page of a tree.
#include "tree_store/btree_iters.h"

#include <algorithm>

namespace nesk {

// ---- RangeWalk ----

Result<RangeWalk> RangeWalk::open(PageStore& store, const std::optional<TreeRoot>& root, TreeFormat format,
                                  ReadHint hint, const WalkBounds& bounds) {
  RangeWalk walk(store, format, hint);
  if (!root) return walk;
  if (bounds.before) walk.before_.emplace(bounds.before->begin(), bounds.before->end());
  walk.branches_.reserve(4);
  NESK_TRY(walk.enter(root->root, root->checksum, 0, bounds.from));
  return walk;
}

Result<void> RangeWalk::enter(PageId page, Checksum checksum, std::size_t level, std::optional<ByteView> query) {
  for (;; ++level) {
    if (level >= kMaxTreeDepth) return too_deep(page);
    auto ref = read_tree_page(*store_, page, checksum, format_, hint_);
    if (!ref) return forward_error(ref);
    ByteView bytes = ref->bytes.bytes();
    if (bytes[0] == kLeafPage) {
      auto leaf = LeafView::open(page, bytes, format_.key_width, format_.value_width);
      if (!leaf) return forward_error(leaf);
      std::size_t entry = 0;
      if (query) {
        auto found = leaf->search(*query, format_.order);
        if (!found) return forward_error(found);
        entry = found->index;
      }
      leaf_.emplace(LeafStep{std::move(*ref), *leaf, entry});
      return {};
    }
    auto branch = BranchView::open(page, bytes, format_.key_width);
    if (!branch) return forward_error(branch);
    std::size_t child = 0;
    if (query) {
      auto route = branch->route(*query, format_.order);
      if (!route) return forward_error(route);
      child = route->child;
    }
    page = *branch->child_page_number(child);
    checksum = *branch->checksum_of_child(child);
    // A branch stays on the path only while it has children left to visit.
    if (child < branch->num_keys()) branches_.push_back(BranchStep{std::move(*ref), *branch, child + 1, level});
  }
}

Result<void> RangeWalk::next_leaf() {
  // The order check needs the last key of the leaf being left.
  LeafStep& done = *leaf_;
  std::size_t n = done.view.num_pairs();
  previous_key_ = done.view.key(n - 1);
  if (!previous_key_) return done.view.damaged_entry(n - 1);
  previous_page_ = std::move(done.page);
  leaf_.reset();
  if (branches_.empty()) return {};
  BranchStep& top = branches_.back();
  std::size_t child = top.next_child++;
  PageId page = *top.view.child_page_number(child);
  Checksum checksum = *top.view.checksum_of_child(child);
  std::size_t level = top.level + 1;
  if (top.next_child > top.view.num_keys()) branches_.pop_back();
  return enter(page, checksum, level, std::nullopt);
}

Result<bool> RangeWalk::fail(PageStoreError error) {
  leaf_.reset();
  branches_.clear();
  return unexpected(std::move(error));
}

Result<bool> RangeWalk::next() {
  while (leaf_) {
    LeafStep& leaf = *leaf_;
    if (leaf.entry >= leaf.view.num_pairs()) {
      auto moved = next_leaf();
      if (!moved) return fail(std::move(moved).error());
      continue;
    }
    auto b = leaf.view.pair_bounds(leaf.entry);
    if (!b) return fail(leaf.view.damaged_entry(leaf.entry).error);
    const std::uint8_t* data = leaf.page.data();
    ByteView key(data + b->key_start, b->key_end - b->key_start);
    if (previous_key_) {
      // The first pair of a new leaf: keys must keep rising across leaves.
      if (compare_keys(format_.order, *previous_key_, key) >= 0) {
        return fail(leaf.view.damaged("Keys out of order across leaves").error);
      }
      previous_key_.reset();
      previous_page_ = PageRef{};
    }
    if (before_ && compare_keys(format_.order, key, *before_) >= 0) {
      leaf_.reset();
      branches_.clear();
      return false;
    }
    key_ = key;
    value_ = ByteView(data + b->value_start, b->value_end - b->value_start);
    ++leaf.entry;
    return true;
  }
  return false;
}

// ---- PageVisitor ----

PageVisitor::PageVisitor(PageStore& store, const std::optional<TreeRoot>& root, const TreeFormat& format,
                         ReadHint hint)
    : store_(&store), format_(format), hint_(hint) {
  if (root) pending_.push_back(Pending{root->root, root->checksum, 0});
}

Result<std::optional<PageId>> PageVisitor::next() {
  if (pending_.empty()) return std::optional<PageId>();
  const auto [page, checksum, level] = pending_.back();
  pending_.pop_back();
  auto fail = [this](PageStoreError error) -> Result<std::optional<PageId>> {
    pending_.clear();
    return unexpected(std::move(error));
  };
  if (level >= kMaxTreeDepth) return fail(too_deep(page).error);
  if (!seen_.insert(page).second) {
    return fail(PageStoreError::corrupted("Page " + page.to_string() + " corrupted. Reached twice in one tree"));
  }
  auto ref = read_tree_page(*store_, page, checksum, format_, hint_);
  if (!ref) return fail(std::move(ref).error());
  if (ref->bytes.bytes()[0] == kBranchPage) {
    auto branch = BranchView::open(page, ref->bytes.bytes(), format_.key_width);
    if (!branch) return fail(std::move(branch).error());
    // Children are reported left to right: push them right to left.
    for (std::size_t i = branch->child_count(); i-- > 0;) {
      pending_.push_back(Pending{*branch->child_page_number(i), *branch->checksum_of_child(i), level + 1});
    }
  }
  return std::optional<PageId>(page);
}

}  // namespace nesk
