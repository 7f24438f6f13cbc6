// Reading a tree: point lookups and walks over the pages of one TreeRoot.
#pragma once

#include <optional>
#include <string>

#include "tree_store/btree_base.h"
#include "tree_store/btree_iters.h"

namespace nesk {

// A value found in a tree: its page, kept alive, and where the value lies in it.
class ValueRef {
 public:
  ValueRef(PageRef page, std::uint32_t start, std::uint32_t len) noexcept
      : page_(std::move(page)), start_(start), len_(len) {}
  ByteView bytes() const noexcept { return ByteView(page_.data() + start_, len_); }
  const PageRef& page() const noexcept { return page_; }
  // The value as a String; Corrupted when the stored bytes are not UTF-8.
  Result<std::string> to_string() const { return decode_string(bytes(), page_.id); }

 private:
  PageRef page_;
  std::uint32_t start_;
  std::uint32_t len_;
};

// A read handle on one tree. Readers of committed trees pass ReadHint::Clean; a writer
// reading its own uncommitted pages passes ReadHint::None.
class TreeReader {
 public:
  TreeReader(PageStore& store, std::optional<TreeRoot> root, TreeFormat format, ReadHint hint) noexcept
      : store_(&store), root_(root), format_(format), hint_(hint) {}

  const std::optional<TreeRoot>& root() const noexcept { return root_; }
  std::uint64_t length() const noexcept { return root_ ? root_->length : 0; }

  // The value stored under `key`, or nothing. Reads no page of an empty tree.
  Result<std::optional<ValueRef>> get(ByteView key) const;
  Result<RangeWalk> walk(const WalkBounds& bounds = {}, WalkOrder order = WalkOrder::Ascending) const {
    return RangeWalk::open(*store_, root_, format_, hint_, bounds, order);
  }
  PageVisitor visit_pages() const { return PageVisitor(*store_, root_, format_, hint_); }

 private:
  PageStore* store_;
  std::optional<TreeRoot> root_;
  TreeFormat format_;
  ReadHint hint_;
};

}  // namespace nesk
