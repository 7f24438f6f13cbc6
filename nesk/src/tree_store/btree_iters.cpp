// The range walk over a tree in key order, either way, and the visit of every page of a tree.
#include "tree_store/btree_iters.h"

#include <algorithm>

namespace nesk {

// ---- RangeWalk ----

Result<RangeWalk> RangeWalk::open(PageStore& store, const std::optional<TreeRoot>& root, TreeFormat format,
                                  ReadHint hint, const WalkBounds& bounds, WalkOrder order) {
  RangeWalk walk(store, format, hint, order);
  if (!root) return walk;
  // The bound on the near side places the descent; the far one is tested pair by pair.
  const std::optional<ByteView>& start = walk.descending_ ? bounds.before : bounds.from;
  const std::optional<ByteView>& stop = walk.descending_ ? bounds.from : bounds.before;
  if (stop) walk.stop_.emplace(stop->begin(), stop->end());
  walk.branches_.reserve(4);
  NESK_TRY(walk.enter(root->root, root->checksum, 0, start));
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
      std::size_t entry = descending_ ? leaf->num_pairs() : 0;
      if (query) {
        // The first key not less than the query: ascending the first pair in range,
        // descending the first one past it (the upper bound is exclusive).
        auto found = leaf->search(*query, format_.order);
        if (!found) return forward_error(found);
        entry = found->index;
      }
      leaf_.emplace(LeafStep{std::move(*ref), *leaf, entry});
      return {};
    }
    auto branch = BranchView::open(page, bytes, format_.key_width);
    if (!branch) return forward_error(branch);
    std::size_t child = descending_ ? branch->num_keys() : 0;
    if (query) {
      auto route = branch->route(*query, format_.order);
      if (!route) return forward_error(route);
      child = route->child;
    }
    page = *branch->child_page_number(child);
    checksum = *branch->checksum_of_child(child);
    // A branch stays on the path only while it has children left to visit.
    if (descending_) {
      if (child > 0) branches_.push_back(BranchStep{std::move(*ref), *branch, child, level});
    } else if (child < branch->num_keys()) {
      branches_.push_back(BranchStep{std::move(*ref), *branch, child + 1, level});
    }
  }
}

Result<void> RangeWalk::next_leaf() {
  // The order check needs the far key of the leaf being left.
  LeafStep& done = *leaf_;
  const std::size_t far = descending_ ? 0 : done.view.num_pairs() - 1;
  previous_key_ = done.view.key(far);
  if (!previous_key_) return done.view.damaged_entry(far);
  previous_page_ = std::move(done.page);
  leaf_.reset();
  if (branches_.empty()) return {};
  BranchStep& top = branches_.back();
  const std::size_t child = descending_ ? --top.next_child : top.next_child++;
  PageId page = *top.view.child_page_number(child);
  Checksum checksum = *top.view.checksum_of_child(child);
  std::size_t level = top.level + 1;
  if (descending_ ? top.next_child == 0 : top.next_child > top.view.num_keys()) branches_.pop_back();
  return enter(page, checksum, level, std::nullopt);
}

bool RangeWalk::past_stop(ByteView key) const noexcept {
  if (!stop_) return false;
  const int c = compare_keys(format_.order, key, ByteView(*stop_));
  return descending_ ? c < 0 : c >= 0;
}

Result<bool> RangeWalk::fail(PageStoreError error) {
  leaf_.reset();
  branches_.clear();
  return unexpected(std::move(error));
}

Result<bool> RangeWalk::next() {
  while (leaf_) {
    LeafStep& leaf = *leaf_;
    if (descending_ ? leaf.entry == 0 : leaf.entry >= leaf.view.num_pairs()) {
      auto moved = next_leaf();
      if (!moved) return fail(std::move(moved).error());
      continue;
    }
    const std::size_t at = descending_ ? leaf.entry - 1 : leaf.entry;
    auto b = leaf.view.pair_bounds(at);
    if (!b) return fail(leaf.view.damaged_entry(at).error);
    const std::uint8_t* data = leaf.page.data();
    ByteView key(data + b->key_start, b->key_end - b->key_start);
    if (previous_key_) {
      // The first pair of a new leaf: keys must keep moving the walk's way across leaves.
      const int c = compare_keys(format_.order, *previous_key_, key);
      if (descending_ ? c <= 0 : c >= 0) return fail(leaf.view.damaged("Keys out of order across leaves").error);
      previous_key_.reset();
      previous_page_ = PageRef{};
    }
    if (past_stop(key)) {
      leaf_.reset();
      branches_.clear();
      return false;
    }
    key_ = key;
    value_ = ByteView(data + b->value_start, b->value_end - b->value_start);
    leaf.entry = descending_ ? at : at + 1;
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
