// Walking a tree: a forward range walk in key order (from the first key or from the first
// key not less than a bound, to the end or to an exclusive end key) and a visit of every
// page of a tree.
//
// A walk holds the pages on its path and hands out pairs in place; a pair stays valid
// until the next call of next() (keep its page() to hold it longer). Every descent is
// bounded by kMaxTreeDepth levels, and keys must rise strictly from one leaf to the next,
// so a damaged tree whose branches name a page twice ends the walk as Corrupted.
#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "tree_store/btree_base.h"

namespace nesk {

struct WalkBounds {
  std::optional<ByteView> from;    // the walk starts at the first key not less than this
  std::optional<ByteView> before;  // and stops before the first key not less than this
};

class RangeWalk {
 public:
  // Descends to the first pair in range; an absent root gives a walk that is finished.
  static Result<RangeWalk> open(PageStore& store, const std::optional<TreeRoot>& root, TreeFormat format,
                                ReadHint hint, const WalkBounds& bounds);

  // True with the next pair in key(), value() and page(), which are valid until the next
  // call; false at the end. After an error the walk is finished.
  Result<bool> next();
  ByteView key() const noexcept { return key_; }
  ByteView value() const noexcept { return value_; }
  const PageRef& page() const noexcept { return leaf_->page; }

 private:
  struct BranchStep {
    PageRef page;
    BranchView view;
    std::size_t next_child;
    std::size_t level;
  };
  struct LeafStep {
    PageRef page;
    LeafView view;
    std::size_t entry;
  };

  RangeWalk(PageStore& store, TreeFormat format, ReadHint hint) : store_(&store), format_(format), hint_(hint) {}
  // Descends from `page` (recorded with `checksum`) at `level` to a leaf: leftmost, or
  // routed by `query`.
  Result<void> enter(PageId page, Checksum checksum, std::size_t level, std::optional<ByteView> query);
  // Moves to the first pair of the next leaf, or ends the walk.
  Result<void> next_leaf();
  Result<bool> fail(PageStoreError error);

  PageStore* store_;
  TreeFormat format_;
  ReadHint hint_;
  std::vector<BranchStep> branches_;  // the path's branches that still have children to visit
  std::optional<LeafStep> leaf_;
  std::optional<std::vector<std::uint8_t>> before_;
  // The last key of the previous leaf, in its page, for the order check.
  PageRef previous_page_;
  std::optional<ByteView> previous_key_;
  ByteView key_;
  ByteView value_;
};

// Hands every pair of `walk` to `visit`(key, value) in key order, the bytes valid during
// the call; the first error of the walk or of `visit` ends it.
template <class Visit>
Result<void> for_each_pair(Result<RangeWalk> walk, Visit&& visit) {
  if (!walk) return forward_error(walk);
  while (true) {
    auto more = walk->next();
    if (!more) return forward_error(more);
    if (!*more) return {};
    NESK_TRY(visit(walk->key(), walk->value()));
  }
}

// Every page of a tree exactly once, a branch before its children, children left to
// right. A page reached twice, or a descent deeper than kMaxTreeDepth, is Corrupted.
class PageVisitor {
 public:
  PageVisitor(PageStore& store, const std::optional<TreeRoot>& root, const TreeFormat& format, ReadHint hint);
  // The next page; nothing when every page has been reported.
  Result<std::optional<PageId>> next();

 private:
  struct Pending {
    PageId page;
    Checksum checksum;  // as its parent records it
    std::size_t level;
  };
  PageStore* store_;
  TreeFormat format_;
  ReadHint hint_;
  std::vector<Pending> pending_;
  std::unordered_set<PageId, PageIdHash> seen_;
};

}  // namespace nesk
