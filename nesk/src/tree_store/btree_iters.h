// Walking a tree: a range walk over the keys from an inclusive lower bound (or the first
// key) to an exclusive upper bound (or the last key), in ascending or descending order, and
// a visit of every page of a tree.
//
// A walk holds the pages on its path and hands out pairs in place; a pair stays valid
// until the next call of next() (keep its page() to hold it longer). Every descent is
// bounded by kMaxTreeDepth levels, and keys must move strictly in the walk's direction from
// one leaf to the next, so a damaged tree whose branches name a page twice ends the walk as
// Corrupted.
#pragma once

#include <optional>
#include <unordered_set>
#include <vector>

#include "tree_store/btree_base.h"

namespace nesk {

// The keys k with from <= k < before; either bound may be absent.
struct WalkBounds {
  std::optional<ByteView> from;
  std::optional<ByteView> before;
};

enum class WalkOrder : std::uint8_t { Ascending, Descending };

class RangeWalk {
 public:
  // Descends to the first pair in range in the walk's order (the greatest one for a
  // descending walk); an absent root gives a walk that is finished.
  static Result<RangeWalk> open(PageStore& store, const std::optional<TreeRoot>& root, TreeFormat format,
                                ReadHint hint, const WalkBounds& bounds, WalkOrder order = WalkOrder::Ascending);

  // True with the next pair in key(), value() and page(), which are valid until the next
  // call; false at the end. After an error the walk is finished.
  Result<bool> next();
  ByteView key() const noexcept { return key_; }
  ByteView value() const noexcept { return value_; }
  const PageRef& page() const noexcept { return leaf_->page; }

 private:
  // Ascending, `next_child` and `entry` are the next child and pair to visit. Descending,
  // they count those still to visit, which lie below them: the next is the one before.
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

  RangeWalk(PageStore& store, TreeFormat format, ReadHint hint, WalkOrder order)
      : store_(&store), format_(format), hint_(hint), descending_(order == WalkOrder::Descending) {}
  // Descends from `page` (recorded with `checksum`) at `level` to a leaf: at the near end
  // in the walk's order, or routed by `query`.
  Result<void> enter(PageId page, Checksum checksum, std::size_t level, std::optional<ByteView> query);
  // Moves to the nearest pair of the next leaf in the walk's order, or ends the walk.
  Result<void> next_leaf();
  // Whether `key` lies beyond the bound that ends the walk.
  bool past_stop(ByteView key) const noexcept;
  Result<bool> fail(PageStoreError error);

  PageStore* store_;
  TreeFormat format_;
  ReadHint hint_;
  bool descending_;
  std::vector<BranchStep> branches_;  // the path's branches that still have children to visit
  std::optional<LeafStep> leaf_;
  // The bound the walk ends at: `before` ascending, `from` descending.
  std::optional<std::vector<std::uint8_t>> stop_;
  // The far key of the previous leaf in the walk's order, in its page, for the order check.
  PageRef previous_page_;
  std::optional<ByteView> previous_key_;
  ByteView key_;
  ByteView value_;
};

// Hands every pair of `walk` to `visit`(key, value) in the walk's order, the bytes valid during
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
