// The building blocks of every tree change: assemblers that collect pairs or children and
// write them into one or two new pages, and the leaf editor that changes an uncommitted
// leaf in place.
//
// Split points follow the format's rules; where such a point would give a page that no
// allocation can hold (more than max_page_bytes, or more than max_entries entries), the
// nearest valid point is taken instead, and where there is none the assembler refuses
// with ValueTooLarge before it allocates anything.
#pragma once

#include <optional>
#include <vector>

#include "tree_store/btree_base.h"

namespace nesk {

// Largest page a tree writes, and most entries per page. The defaults are the format's
// and the allocator's; tests lower them to reach the limits cheaply.
struct TreeLimits {
  std::uint64_t max_page_bytes = kMaxPageUsedLength;
  std::size_t max_entries = kMaxPageEntries;

  // min(2^32 - 1, page_size << 20): the largest page the allocator can serve.
  static TreeLimits for_page_size(std::uint32_t page_size) noexcept;
};

// A child as its parent names it.
struct ChildRef {
  PageId page;
  Checksum checksum = kPendingChecksum;
};

struct SplitPages {
  ChildRef left;
  ByteView separator;  // the greatest key of the left page, in the assembler's sources
  ChildRef right;
};

// What changing pages needs: the store, the tree's format and limits, and a count of the
// changes made, so that a caller can tell whether a failure left anything behind.
struct PageEditing {
  PageStore& store;
  TreeFormat format;
  TreeLimits limits;
  std::uint64_t changes = 0;

  std::uint32_t page_size() const { return store.page_size(); }
  // A page that the assembler's writer fills from its first byte to its used length.
  Result<PageMut> allocate(std::uint64_t bytes, PagePriority priority) {
    ++changes;
    return store.allocate_to_fill(bytes, priority);
  }
  Result<PageMut> write_page(PageId page) {
    ++changes;
    return store.write_page(page);
  }
};

// The refusal of an assembler that cannot place its entries in valid pages; the tree
// operation replaces the length with the one the caller should see.
Unexpected<PageStoreError> cannot_hold();

class LeafAssembler {
 public:
  explicit LeafAssembler(PageEditing& editing) : editing_(editing) {}

  void add_pair(ByteView key, ByteView value);
  // Every pair of the leaf but `skip`; Corrupted for a damaged entry.
  Result<void> add_pairs_of(const LeafView& leaf, std::optional<std::size_t> skip = std::nullopt);

  std::size_t num_pairs() const noexcept { return pairs_.size(); }
  std::uint64_t required_bytes() const noexcept;
  // More than one pair and more than a page of bytes.
  bool too_big() const noexcept;
  // too_big, or one page could not hold them at all.
  bool needs_two() const noexcept;

  Result<ChildRef> emit();
  // The left page gets the shortest prefix whose key and value bytes reach half of the
  // total (never all pairs); the left page is allocated first.
  Result<SplitPages> emit_two();

 private:
  struct Entry {
    ByteView key;
    ByteView value;
  };
  bool valid(std::size_t n, std::uint64_t key_bytes, std::uint64_t value_bytes) const noexcept;
  Result<ChildRef> write(std::size_t begin, std::size_t end, std::uint64_t key_bytes, std::uint64_t value_bytes);

  PageEditing& editing_;
  std::vector<Entry> pairs_;
  std::uint64_t key_bytes_ = 0;
  std::uint64_t value_bytes_ = 0;
};

class BranchAssembler {
 public:
  explicit BranchAssembler(PageEditing& editing) : editing_(editing) {}

  void add_child(PageId page, Checksum checksum) { children_.push_back(ChildRef{page, checksum}); }
  void add_child(const ChildRef& child) { children_.push_back(child); }
  void add_key(ByteView key) {
    keys_.push_back(key);
    key_bytes_ += key.size();
  }
  // Every child (with its checksum) and every key of the branch.
  Result<void> add_all_of(const BranchView& branch);

  std::size_t num_keys() const noexcept { return keys_.size(); }
  std::size_t num_children() const noexcept { return children_.size(); }
  const ChildRef& child(std::size_t i) const noexcept { return children_[i]; }
  std::uint64_t required_bytes() const noexcept;
  // More than two keys and more than a page of bytes.
  bool too_big() const noexcept;
  // too_big, or (with three keys or more) one page could not hold them at all.
  bool needs_two() const noexcept;

  Result<ChildRef> emit();
  // Splits at the middle key, which moves up; the left page is allocated first.
  Result<SplitPages> emit_two();

 private:
  bool valid(std::size_t num_keys, std::uint64_t key_bytes) const noexcept;
  Result<ChildRef> write(std::size_t first_key, std::size_t end_key, std::uint64_t key_bytes);

  PageEditing& editing_;
  std::vector<ChildRef> children_;
  std::vector<ByteView> keys_;
  std::uint64_t key_bytes_ = 0;
};

// In-place edits of an uncommitted leaf. The page keeps exactly the layout a writer would
// give the new list of pairs; bytes past the new used length keep what they held.
class LeafEditor {
 public:
  LeafEditor(PageId page, MutableByteView bytes, const TreeFormat& format) noexcept
      : page_(page), bytes_(bytes), format_(format) {}

  // Whether pair i can be inserted (or replaced, with `replacing`) without a new page: the
  // free space must hold the growth, the count and the used length must stay within the
  // limits, and a page of several file pages only takes appends.
  static bool fits_in_place(const LeafView& leaf, std::size_t i, bool replacing, std::uint64_t key_len,
                            std::uint64_t value_len, const TreeLimits& limits) noexcept;

  Result<void> insert_in_place(std::size_t i, bool replacing, ByteView key, ByteView value);
  Result<void> remove_in_place(std::size_t i);

 private:
  enum class Edit { Insert, Replace, Remove };
  Result<void> edit(Edit mode, std::size_t i, ByteView key, ByteView value);

  PageId page_;
  MutableByteView bytes_;
  TreeFormat format_;
};

}  // namespace nesk
