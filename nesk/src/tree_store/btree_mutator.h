// Changing a tree inside a write transaction, copy-on-write: insertion and replacement
// with page splits, removal with merges and collapses, and the settling of the checksums
// left pending before a commit.
//
// A committed page is never modified: it is copied, and its number goes to the
// transaction's freed_pages list. A page allocated since the last commit may be edited in
// place or released at once. A failed insert or remove leaves root() as it was; the
// caller then aborts the transaction, which releases whatever the failed call allocated.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tree_store/btree.h"
#include "tree_store/btree_assembler.h"
#include "tree_store/btree_base.h"

namespace nesk {

// The value a pair had before an insert replaced it or a remove took it out: a view into
// the old page (kept alive by the handle) or an owned copy.
class PreviousValue {
 public:
  static PreviousValue view_of(PageRef page, std::uint32_t start, std::uint32_t len) noexcept;
  static PreviousValue copy_of(ByteView bytes, PageId page);
  // Moving keeps the bytes where they are; a copy would not.
  PreviousValue(PreviousValue&&) noexcept = default;
  PreviousValue& operator=(PreviousValue&&) noexcept = default;
  PreviousValue(const PreviousValue&) = delete;
  PreviousValue& operator=(const PreviousValue&) = delete;

  ByteView bytes() const noexcept { return bytes_; }
  // The value as a String; Corrupted when the stored bytes are not UTF-8.
  Result<std::string> to_string() const { return decode_string(bytes_, page_id_); }

 private:
  PreviousValue() = default;
  PageRef page_;
  std::vector<std::uint8_t> owned_;
  ByteView bytes_;
  PageId page_id_;
};

class TreeWriter {
 public:
  // `freed_pages` is the transaction's list of committed pages that its trees no longer
  // use; it must outlive the writer.
  TreeWriter(PageStore& store, std::optional<TreeRoot> root, TreeFormat format,
             std::vector<PageId>& freed_pages) noexcept;

  const std::optional<TreeRoot>& root() const noexcept { return root_; }
  std::uint64_t length() const noexcept { return root_ ? root_->length : 0; }
  // Reads the tree as this writer has left it so far.
  TreeReader reader() const noexcept { return TreeReader(*store_, root_, format_, ReadHint::None); }
  Result<std::optional<ValueRef>> get(ByteView key) const { return reader().get(key); }

  // Inserts the pair or replaces the value under the key; gives the replaced value.
  // ValueTooLarge for a key or value over 3 GiB, a pair over 3.75 GiB, or a pair that no
  // page could hold beside its neighbours. root() is unchanged after any failure; if the
  // failure came after pages were changed, only an abort of the transaction helps.
  Result<std::optional<PreviousValue>> insert(ByteView key, ByteView value);
  // Removes the pair under the key; gives its value (an owned copy), or nothing when the
  // key is absent.
  Result<std::optional<PreviousValue>> remove(ByteView key);
  // Computes every pending checksum of the tree's uncommitted pages, bottom up, and
  // gives the settled root. A committed root is left as it is.
  Result<std::optional<TreeRoot>> settle_checksums();

  const std::vector<PageId>& freed_pages() const noexcept { return *freed_pages_; }
  // Uncommitted pages this writer released at once, in order.
  const std::vector<PageId>& released_pages() const noexcept { return released_pages_; }

  void set_limits(const TreeLimits& limits) noexcept { limits_ = limits; }
  const TreeLimits& limits() const noexcept { return limits_; }

 private:
  // A failure after pages were changed leaves them as they fell; only an abort of the
  // transaction cleans up, so the writer refuses further use.
  Result<void> check_usable() const;
  PageStoreError failed(PageStoreError error, std::uint64_t changes, std::uint64_t refused_length);

  PageStore* store_;
  std::optional<TreeRoot> root_;
  TreeFormat format_;
  std::vector<PageId>* freed_pages_;
  std::vector<PageId> released_pages_;
  TreeLimits limits_;
  bool broken_ = false;
};

}  // namespace nesk
