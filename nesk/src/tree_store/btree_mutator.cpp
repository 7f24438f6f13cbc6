#include "tree_store/btree_mutator.h"

#include <algorithm>

namespace nesk {

PreviousValue PreviousValue::view_of(PageRef page, std::uint32_t start, std::uint32_t len) noexcept {
  PreviousValue v;
  v.page_id_ = page.id;
  v.bytes_ = ByteView(page.data() + start, len);
  v.page_ = std::move(page);
  return v;
}

PreviousValue PreviousValue::copy_of(ByteView bytes, PageId page) {
  PreviousValue v;
  v.page_id_ = page;
  v.owned_.assign(bytes.begin(), bytes.end());
  v.bytes_ = ByteView(v.owned_.data(), v.owned_.size());
  return v;
}

TreeLimits TreeLimits::for_page_size(std::uint32_t page_size) noexcept {
  TreeLimits limits;
  limits.max_page_bytes = std::min<std::uint64_t>(kMaxPageUsedLength, std::uint64_t{page_size} << 20);
  return limits;
}

TreeWriter::TreeWriter(PageStore& store, std::optional<TreeRoot> root, TreeFormat format,
                       std::vector<PageId>& freed_pages) noexcept
    : store_(&store),
      root_(root),
      format_(format),
      freed_pages_(&freed_pages),
      limits_(TreeLimits::for_page_size(store.page_size())) {}

Result<std::optional<PreviousValue>> TreeWriter::insert(ByteView, ByteView) {
  return assertion_failed("TreeWriter::insert is not implemented yet");
}

Result<std::optional<PreviousValue>> TreeWriter::remove(ByteView) {
  return assertion_failed("TreeWriter::remove is not implemented yet");
}

Result<std::optional<TreeRoot>> TreeWriter::settle_checksums() {
  return assertion_failed("TreeWriter::settle_checksums is not implemented yet");
}

}  // namespace nesk
