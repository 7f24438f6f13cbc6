#include "tree_store/btree.h"

namespace nesk {

Result<std::optional<ValueRef>> TreeReader::get(ByteView key) const {
  if (!root_) return std::optional<ValueRef>();
  PageId page = root_->root;
  for (std::size_t level = 0; level < kMaxTreeDepth; ++level) {
    auto ref = read_tree_page(*store_, page, hint_);
    if (!ref) return forward_error(ref);
    ByteView bytes = ref->bytes.bytes();
    if (bytes[0] == kLeafPage) {
      auto leaf = LeafView::open(page, bytes, format_.key_width, format_.value_width);
      if (!leaf) return forward_error(leaf);
      auto found = leaf->search(key, format_.order);
      if (!found) return forward_error(found);
      if (!found->found) return std::optional<ValueRef>();
      auto b = leaf->pair_bounds(found->index);
      if (!b) return leaf->damaged_entry(found->index);
      return std::optional<ValueRef>(ValueRef(std::move(*ref), b->value_start, b->value_end - b->value_start));
    }
    auto branch = BranchView::open(page, bytes, format_.key_width);
    if (!branch) return forward_error(branch);
    auto route = branch->route(key, format_.order);
    if (!route) return forward_error(route);
    page = route->page;
  }
  return too_deep(page);
}

}  // namespace nesk
