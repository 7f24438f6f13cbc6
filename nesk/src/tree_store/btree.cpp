// Point lookups in one tree, descending from its root through the branch pages.
#include "tree_store/btree.h"

namespace nesk {

Result<std::optional<ValueRef>> TreeReader::get(ByteView key) const {
  if (!root_) return std::optional<ValueRef>();
  PageId page = root_->root;
  PageCheck check(page, root_->checksum, format_);
  for (std::size_t level = 0; level < kMaxTreeDepth; ++level) {
    // A branch is routed on the page cache's bytes in place; only the leaf is kept.
    std::optional<PageRef> leaf_page;
    Result<RouteResult> route = RouteResult{};
    auto step = [&](const PageBytes& bytes) {
      ByteView b = bytes.bytes();
      if (b.empty() || b[0] != kBranchPage) {
        leaf_page = PageRef{page, bytes};
        return;
      }
      auto branch = BranchView::open(page, b, format_.key_width);
      if (!branch) {
        route = forward_error(branch);
        return;
      }
      route = branch->route(key, format_.order);
    };
    if (hint_ == ReadHint::Clean) {
      auto lent = store_->with_page(page, check.get(), PageUse(step));
      if (!lent) return forward_error(lent);
    } else {
      auto ref = store_->read_page(page, hint_, check.get());
      if (!ref) return forward_error(ref);
      step(ref->bytes);
    }
    if (leaf_page) {
      ByteView bytes = leaf_page->bytes.bytes();
      auto type = page_type(page, bytes);
      if (!type) return forward_error(type);
      auto leaf = LeafView::open(page, bytes, format_.key_width, format_.value_width);
      if (!leaf) return forward_error(leaf);
      auto found = leaf->search(key, format_.order);
      if (!found) return forward_error(found);
      if (!found->found) return std::optional<ValueRef>();
      auto b = leaf->pair_bounds(found->index);
      if (!b) return leaf->damaged_entry(found->index);
      return std::optional<ValueRef>(ValueRef(std::move(*leaf_page), b->value_start, b->value_end - b->value_start));
    }
    if (!route) return forward_error(route);
    page = route->page;
    check.renew(page, route->checksum);
  }
  return too_deep(page);
}

}  // namespace nesk
