// Insertion, removal and the settling of pending checksums, copy-on-write from the root
// down: the recursive steps of one change and the pages it gives up.
#include "tree_store/btree_mutator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <variant>

namespace nesk {

// The value stays where it is: bytes_ points into the page and page_ keeps that page held. The id
// and the view are taken before the handle is moved away.
PreviousValue PreviousValue::view_of(PageRef page, std::uint32_t start, std::uint32_t len) noexcept {
  PreviousValue v;
  v.page_id_ = page.id;
  v.bytes_ = ByteView(page.data() + start, len);
  v.page_ = std::move(page);
  return v;
}

// For a value whose page may be overwritten. bytes_ points into the heap buffer of owned_, which a
// vector hands over intact when it is moved.
PreviousValue PreviousValue::copy_of(ByteView bytes, PageId page) {
  PreviousValue v;
  v.page_id_ = page;
  v.owned_.assign(bytes.begin(), bytes.end());
  v.bytes_ = ByteView(v.owned_.data(), v.owned_.size());
  return v;
}

namespace {

// What a subtree became after an insertion: one page, or two with the left one's
// greatest key between them.
struct InsertOutcome {
  ChildRef left;
  bool split = false;
  std::vector<std::uint8_t> separator;
  ChildRef right;

  static InsertOutcome one(ChildRef page) { return InsertOutcome{page, false, {}, {}}; }
  // The separator is copied because callers pass views, such as a key inside a leaf whose handle
  // ends with the calling function.
  static InsertOutcome two(ChildRef left, ByteView separator, ChildRef right) {
    return InsertOutcome{left, true, std::vector<std::uint8_t>(separator.begin(), separator.end()), right};
  }
  static InsertOutcome of(const std::variant<ChildRef, SplitPages>& emitted) {
    if (auto* one = std::get_if<ChildRef>(&emitted)) return InsertOutcome::one(*one);
    const SplitPages& two = std::get<SplitPages>(emitted);
    return InsertOutcome::two(two.left, two.separator, two.right);
  }
};

// One page, or two where the entries need them.
template <class Assembler>
Result<std::variant<ChildRef, SplitPages>> emit_one_or_two(Assembler& assembler) {
  // The choice depends on what has been added so far, so the assembler must be complete before
  // this call.
  if (assembler.needs_two()) {
    auto two = assembler.emit_two();
    if (!two) return forward_error(two);
    return std::variant<ChildRef, SplitPages>(*two);
  }
  auto one = assembler.emit();
  if (!one) return forward_error(one);
  return std::variant<ChildRef, SplitPages>(*one);
}

// Tells the parent how to go on: swap in the new page (OnePage), drop the child (LeafEmptied), or
// merge with a sibling (the other three). An underfull leaf has not been rewritten yet, while an
// underfull branch has already been written as a page.
enum class RemoveKind { OnePage, LeafEmptied, LeafUnderfull, BranchUnderfull, BranchCollapsed };

// What a subtree became after a removal.
struct RemoveOutcome {
  RemoveKind kind = RemoveKind::OnePage;
  ChildRef page;            // OnePage, BranchUnderfull, BranchCollapsed
  PageRef leaf;             // LeafUnderfull: the leaf, still holding the removed pair
  std::size_t removed = 0;  // LeafUnderfull: the removed pair's index
};

ByteView key_view(const std::vector<std::uint8_t>& key) { return ByteView(key.data(), key.size()); }

// Whether child j of `branch` is already `child`, as after an edit in place below a branch
// edited in place before: then the branch needs no write.
bool points_at(const BranchView& branch, std::size_t j, const ChildRef& child) {
  return *branch.child_page_number(j) == child.page && *branch.checksum_of_child(j) == child.checksum;
}

// One insert, remove or settling: the recursive steps and the pages they give up.
class Change {
 public:
  Change(PageStore& store, const TreeFormat& format, const TreeLimits& limits, std::vector<PageId>& freed,
         std::vector<PageId>& released)
      : editing{store, format, limits, 0}, freed_(freed), released_(released) {}

  // Its count of changes tells the writer whether a failed step had already altered the tree.
  PageEditing editing;
  // The value replaced or removed. Left empty, it means that an insertion added a new key or that
  // a removal found nothing, and callers rely on both readings.
  std::optional<PreviousValue> previous;

  Result<InsertOutcome> insert(PageId page, Checksum checksum, ByteView key, ByteView value, std::size_t level);
  Result<RemoveOutcome> remove(PageId page, Checksum checksum, ByteView key, std::size_t level);
  Result<Checksum> settle(PageId page, std::size_t level);
  // Every pair of `leaf` but `skip`, in one new leaf.
  Result<ChildRef> emit_leaf_without(const PageRef& leaf, std::size_t skip);
  // A replaced page: released at once when uncommitted, else listed as freed.
  Result<void> release_page(PageId page);
  // Whether this transaction wrote the page its parent records with `recorded`: a page it
  // wrote carries the pending checksum until it is settled, and only such a page is worth
  // asking the page store about (a settled one is taken for committed, which is safe: it
  // is copied instead of edited).
  bool rewritten(PageId page, const Checksum& recorded) {
    return recorded == kPendingChecksum && store().uncommitted(page);
  }

 private:
  const TreeFormat& format() const { return editing.format; }
  PageStore& store() { return editing.store; }
  std::uint32_t page_size() const { return editing.page_size(); }
  // A page of the tree, checked against `checksum` (its parent's record) when committed.
  Result<PageRef> read(PageId page, const Checksum& checksum, std::size_t level);
  Result<LeafView> leaf_view(const PageRef& ref) const {
    return LeafView::open(ref.id, ref.bytes.bytes(), format().key_width, format().value_width);
  }
  Result<BranchView> branch_view(const PageRef& ref) const {
    return BranchView::open(ref.id, ref.bytes.bytes(), format().key_width);
  }
  // Points child j of the uncommitted branch `page` (with `num_keys` keys) at `child`.
  Result<void> set_child(PageId page, std::size_t num_keys, std::size_t j, const ChildRef& child);
  // B with child j pointing at `child`, in a new page; nothing when B would not stay one
  // page. Copying B's bytes and patching the child writes exactly what assembling its
  // entries anew would, at the same size, for a fraction of the work.
  Result<std::optional<ChildRef>> copy_with_child(const BranchView& b, std::size_t j, const ChildRef& child);
  // The leaf with pair i inserted (or replaced), in a new page; nothing when the result
  // would not be one page. Likewise, the copied bytes edited in place are exactly what
  // assembling the pairs anew would write.
  Result<std::optional<ChildRef>> copy_with_pair(const LeafView& leaf, std::size_t i, bool replacing, ByteView key,
                                                 ByteView value);

  Result<InsertOutcome> insert_into_leaf(PageRef ref, Checksum checksum, ByteView key, ByteView value);
  Result<InsertOutcome> insert_into_branch(PageRef ref, Checksum checksum, ByteView key, ByteView value,
                                           std::size_t level);
  Result<RemoveOutcome> remove_from_leaf(PageRef ref, Checksum checksum, ByteView key);
  Result<RemoveOutcome> remove_from_branch(PageRef ref, Checksum checksum, ByteView key, std::size_t level);
  // B's children and keys with child j and one key left out, the merged result placed at
  // the sibling s, followed by key max(j, s) where B has one.
  Result<void> place_merged(BranchAssembler& out, const BranchView& b, std::size_t j, std::size_t s,
                            const std::variant<ChildRef, SplitPages>& merged);
  // The end of every removal step that rebuilt B.
  Result<RemoveOutcome> finish_branch(BranchAssembler& out, PageId b);

  std::vector<PageId>& freed_;
  std::vector<PageId>& released_;
};

Result<void> Change::release_page(PageId page) {
  ++editing.changes;
  auto released = store().release_if_uncommitted(page);
  if (!released) return forward_error(released);
  (*released ? released_ : freed_).push_back(page);
  // A large committed page the tree gave up keeps no room in the read cache that the page
  // replacing it needs: a reader of an older state still reads it, from the file.
  if (!*released && (std::uint64_t{page_size()} << page.order) >= kLargePageBytes) store().uncache(page);
  return {};
}

Result<PageRef> Change::read(PageId page, const Checksum& checksum, std::size_t level) {
  if (level >= kMaxTreeDepth) return too_deep(page);
  return read_tree_page(store(), page, checksum, format(), ReadHint::None);
}

Result<void> Change::set_child(PageId page, std::size_t num_keys, std::size_t j, const ChildRef& child) {
  auto mut = editing.write_page(page);
  if (!mut) return forward_error(mut);
  // The child numbers are the later of the two arrays written here, and the offset one past child
  // num_keys is where they end. Keys are not touched, so this works only while the number of
  // children stays the same.
  if (mut->size() < branch_child_offset(num_keys, num_keys + 1)) return assertion_failed("branch fits its page");
  child.checksum.encode(mut->data() + branch_checksum_offset(j));
  child.page.encode(mut->data() + branch_child_offset(num_keys, j));
  return {};
}

Result<std::optional<ChildRef>> Change::copy_with_child(const BranchView& b, std::size_t j, const ChildRef& child) {
  const std::size_t n = b.num_keys();
  auto used = b.total_length();
  const std::uint64_t fits = std::min<std::uint64_t>(page_size(), editing.limits.max_page_bytes);
  // The page as the writers lay it out: the arrays before the keys, the keys within it.
  if (!used || j > n || n > editing.limits.max_entries || *used > fits ||
      *used < branch_required_bytes(n, 0, format().key_width)) {
    return std::optional<ChildRef>();
  }
  auto page = editing.allocate(*used, PagePriority::High);
  if (!page) return forward_error(page);
  std::memcpy(page->data(), b.bytes().data(), *used);
  child.checksum.encode(page->data() + branch_checksum_offset(j));
  child.page.encode(page->data() + branch_child_offset(n, j));
  return std::optional<ChildRef>(ChildRef{page->id, kPendingChecksum});
}

Result<std::optional<ChildRef>> Change::copy_with_pair(const LeafView& leaf, std::size_t i, bool replacing,
                                                      ByteView key, ByteView value) {
  const TreeFormat& f = format();
  const std::size_t n = leaf.num_pairs();
  auto used = leaf.total_length();
  auto pair_bytes = leaf.bytes_of_pairs(0, n);
  if (!used || !pair_bytes || *used != leaf_required_bytes(n, *pair_bytes, 0, f.key_width, f.value_width)) {
    return std::optional<ChildRef>();  // not laid out as the writers lay out a leaf
  }
  std::uint64_t pairs = n, bytes = *pair_bytes + key.size() + value.size();
  if (replacing) {
    auto old = leaf.pair_bounds(i);
    if (!old) return std::optional<ChildRef>();
    bytes -= std::uint64_t{old->key_end - old->key_start} + (old->value_end - old->value_start);
  } else {
    ++pairs;
  }
  const std::uint64_t required = leaf_required_bytes(pairs, bytes, 0, f.key_width, f.value_width);
  // Where the assembler would split the pairs or refuse them, it is left to do so.
  if (pairs > editing.limits.max_entries || required > editing.limits.max_page_bytes ||
      (pairs > 1 && required > page_size())) {
    return std::optional<ChildRef>();
  }
  // The page allocated for `required` bytes must also take the old bytes.
  const std::uint64_t file_pages = (required + page_size() - 1) / page_size();
  const std::uint64_t allocated = std::uint64_t{page_size()} << std::bit_width(std::max<std::uint64_t>(file_pages, 1) - 1);
  if (allocated < *used) return std::optional<ChildRef>();
  auto page = editing.allocate(required, PagePriority::Low);
  if (!page) return forward_error(page);
  std::memcpy(page->data(), leaf.bytes().data(), *used);
  NESK_TRY(LeafEditor(page->id, MutableByteView(page->data(), page->size()), f).insert_in_place(i, replacing, key, value));
  // Past the new used length the page is zero, as a fresh one is.
  if (*used > required) std::memset(page->data() + required, 0, *used - required);
  return std::optional<ChildRef>(ChildRef{page->id, kPendingChecksum});
}

Result<ChildRef> Change::emit_leaf_without(const PageRef& leaf, std::size_t skip) {
  auto view = leaf_view(leaf);
  if (!view) return forward_error(view);
  LeafAssembler out(editing);
  // The remaining pairs are emitted as one leaf with no test for a split, since leaving a pair out
  // does not make a leaf longer.
  NESK_TRY(out.add_pairs_of(*view, skip));
  return out.emit();
}

// ---- Insertion ----

Result<InsertOutcome> Change::insert(PageId page, Checksum checksum, ByteView key, ByteView value, std::size_t level) {
  auto ref = read(page, checksum, level);
  if (!ref) return forward_error(ref);
  if (ref->bytes.bytes()[0] == kLeafPage) return insert_into_leaf(std::move(*ref), checksum, key, value);
  return insert_into_branch(std::move(*ref), checksum, key, value, level);
}

Result<InsertOutcome> Change::insert_into_leaf(PageRef ref, Checksum checksum, ByteView key, ByteView value) {
  auto leaf = leaf_view(ref);
  if (!leaf) return forward_error(leaf);
  auto found = leaf->search(key, format().order);
  if (!found) return forward_error(found);
  const std::size_t n = leaf->num_pairs(), i = found->index;
  auto used = leaf->total_length();
  if (!used) return leaf->damaged("Last value beyond end of data");

  // A single pair of a page or more is never copied: the new pair gets a leaf of its own.
  if (n == 1 && !found->found && *used >= page_size()) {
    LeafAssembler one(editing);
    one.add_pair(key, value);
    auto fresh = one.emit();
    if (!fresh) return forward_error(fresh);
    ChildRef old{ref.id, checksum};
    if (i == 0) return InsertOutcome::two(*fresh, key, old);
    return InsertOutcome::two(old, *leaf->key(0), *fresh);
  }

  if (rewritten(ref.id, checksum) &&
      LeafEditor::fits_in_place(*leaf, i, found->found, key.size(), value.size(), editing.limits)) {
    if (found->found) {
      auto old = leaf->value(i);
      if (!old) return leaf->damaged_entry(i);
      previous = PreviousValue::copy_of(*old, ref.id);
    }
    const PageId id = ref.id;
    ref = PageRef{};  // a page held elsewhere would be copied on checkout
    auto mut = editing.write_page(id);
    if (!mut) return forward_error(mut);
    NESK_TRY(LeafEditor(id, MutableByteView(mut->data(), mut->size()), format())
                 .insert_in_place(i, found->found, key, value));
    return InsertOutcome::one(ChildRef{id, kPendingChecksum});
  }

  auto copied = copy_with_pair(*leaf, i, found->found, key, value);
  if (!copied) return forward_error(copied);
  if (*copied) {
    if (found->found) {
      auto b = *leaf->pair_bounds(i);
      previous = PreviousValue::view_of(ref, b.value_start, b.value_end - b.value_start);
    }
    NESK_TRY(release_page(ref.id));
    return InsertOutcome::one(**copied);
  }

  LeafAssembler out(editing);
  const std::uint8_t* data = ref.data();
  for (std::size_t p = 0; p <= n; ++p) {
    if (p == i) out.add_pair(key, value);
    if (p == n || (p == i && found->found)) continue;
    auto b = leaf->pair_bounds(p);
    if (!b) return leaf->damaged_entry(p);
    out.add_pair(ByteView(data + b->key_start, b->key_end - b->key_start),
                 ByteView(data + b->value_start, b->value_end - b->value_start));
  }
  auto emitted = emit_one_or_two(out);
  if (!emitted) return forward_error(emitted);
  InsertOutcome outcome = InsertOutcome::of(*emitted);
  if (found->found) {
    auto b = *leaf->pair_bounds(i);
    previous = PreviousValue::view_of(ref, b.value_start, b.value_end - b.value_start);
  }
  NESK_TRY(release_page(ref.id));
  return outcome;
}

Result<InsertOutcome> Change::insert_into_branch(PageRef ref, Checksum checksum, ByteView key, ByteView value,
                                                std::size_t level) {
  auto branch = branch_view(ref);
  if (!branch) return forward_error(branch);
  auto route = branch->route(key, format().order);
  if (!route) return forward_error(route);
  const std::size_t j = route->child, n = branch->num_keys();
  auto child = insert(route->page, *branch->checksum_of_child(j), key, value, level + 1);
  if (!child) return forward_error(child);

  if (!child->split && rewritten(ref.id, checksum)) {
    const PageId id = ref.id;
    if (!points_at(*branch, j, child->left)) {
      ref = PageRef{};
      NESK_TRY(set_child(id, n, j, child->left));
    }
    return InsertOutcome::one(ChildRef{id, kPendingChecksum});
  }
  if (!child->split) {
    auto copied = copy_with_child(*branch, j, child->left);
    if (!copied) return forward_error(copied);
    if (*copied) {
      NESK_TRY(release_page(ref.id));
      return InsertOutcome::one(**copied);
    }
  }

  BranchAssembler out(editing);
  for (std::size_t c = 0; c <= n; ++c) {
    if (c == j) {
      out.add_child(child->left);
      if (child->split) {
        out.add_key(key_view(child->separator));
        out.add_child(child->right);
      }
    } else {
      out.add_child(*branch->child_page_number(c), *branch->checksum_of_child(c));
    }
    if (c < n) {
      auto k = branch->key(c);
      if (!k) return branch->damaged_entry(c);
      out.add_key(*k);
    }
  }
  auto emitted = emit_one_or_two(out);
  if (!emitted) return forward_error(emitted);
  InsertOutcome outcome = InsertOutcome::of(*emitted);
  NESK_TRY(release_page(ref.id));
  return outcome;
}

// ---- Removal ----

Result<RemoveOutcome> Change::remove(PageId page, Checksum checksum, ByteView key, std::size_t level) {
  auto ref = read(page, checksum, level);
  if (!ref) return forward_error(ref);
  if (ref->bytes.bytes()[0] == kLeafPage) return remove_from_leaf(std::move(*ref), checksum, key);
  return remove_from_branch(std::move(*ref), checksum, key, level);
}

Result<RemoveOutcome> Change::remove_from_leaf(PageRef ref, Checksum checksum, ByteView key) {
  auto leaf = leaf_view(ref);
  if (!leaf) return forward_error(leaf);
  auto found = leaf->search(key, format().order);
  if (!found) return forward_error(found);
  if (!found->found) return RemoveOutcome{RemoveKind::OnePage, ChildRef{ref.id, checksum}, {}, 0};
  const std::size_t n = leaf->num_pairs(), i = found->index;
  auto all = leaf->bytes_of_pairs(0, n);
  auto pair = leaf->pair_bounds(i);
  if (!all || !pair) return leaf->damaged_entry(i);
  const std::uint64_t pair_bytes = std::uint64_t{pair->key_end - pair->key_start} + (pair->value_end - pair->value_start);
  // The leaf's used length without pair i.
  const std::uint64_t u = leaf_required_bytes(n - 1, *all - pair_bytes, 0, format().key_width, format().value_width);
  previous = PreviousValue::copy_of(ref.bytes.bytes().subspan(pair->value_start, pair->value_end - pair->value_start),
                                    ref.id);

  if (rewritten(ref.id, checksum) && n != 1 && u >= page_size() / 2) {
    const PageId id = ref.id;
    ref = PageRef{};
    auto mut = editing.write_page(id);
    if (!mut) return forward_error(mut);
    NESK_TRY(LeafEditor(id, MutableByteView(mut->data(), mut->size()), format()).remove_in_place(i));
    return RemoveOutcome{RemoveKind::OnePage, ChildRef{id, kPendingChecksum}, {}, 0};
  }
  if (n == 1) {
    NESK_TRY(release_page(ref.id));
    return RemoveOutcome{RemoveKind::LeafEmptied, {}, {}, 0};
  }
  if (u < page_size() / 3) {
    // The parent merges the rest; the bytes stay readable through this handle.
    NESK_TRY(release_page(ref.id));
    return RemoveOutcome{RemoveKind::LeafUnderfull, {}, std::move(ref), i};
  }
  auto rebuilt = emit_leaf_without(ref, i);
  if (!rebuilt) return forward_error(rebuilt);
  NESK_TRY(release_page(ref.id));
  return RemoveOutcome{RemoveKind::OnePage, *rebuilt, {}, 0};
}

Result<void> Change::place_merged(BranchAssembler& out, const BranchView& b, std::size_t j, std::size_t s,
                                  const std::variant<ChildRef, SplitPages>& merged) {
  const std::size_t n = b.num_keys();
  // Key min(j, s), which stood between the two merged children, is the one left out. With 3 keys,
  // j = 2 and s = 1 the result is c0 k0 merged k2 c3; with j = 0 and s = 1 it is merged k1 c2 k2
  // c3.
  for (std::size_t c = 0; c <= n; ++c) {
    if (c == j) continue;
    std::size_t key_index = c;
    if (c == s) {
      if (auto* one = std::get_if<ChildRef>(&merged)) {
        out.add_child(*one);
      } else {
        const SplitPages& two = std::get<SplitPages>(merged);
        out.add_child(two.left);
        out.add_key(two.separator);
        out.add_child(two.right);
      }
      // The merged pages cover both old children, so the key that follows them is the one after
      // the right-hand child.
      key_index = std::max(j, s);
    } else {
      out.add_child(*b.child_page_number(c), *b.checksum_of_child(c));
    }
    if (key_index < n) {
      auto k = b.key(key_index);
      if (!k) return b.damaged_entry(key_index);
      out.add_key(*k);
    }
  }
  return {};
}

Result<RemoveOutcome> Change::finish_branch(BranchAssembler& out, PageId b) {
  RemoveOutcome outcome;
  // A branch with one child would have no key, so none is written and the child itself is handed
  // up. It then sits one level too high, which the parent corrects by merging it into a sibling
  // branch.
  if (out.num_children() == 1) {
    outcome = RemoveOutcome{RemoveKind::BranchCollapsed, out.child(0), {}, 0};
  } else {
    // Always one page, even past page_size: a longer separator may have come up.
    auto one = out.emit();
    if (!one) return forward_error(one);
    // An underfull branch is still a complete page, so it can stand as the root. A parent that
    // merges it has to give this page up again.
    bool underfull = out.required_bytes() < page_size() / 3;
    outcome = RemoveOutcome{underfull ? RemoveKind::BranchUnderfull : RemoveKind::OnePage, *one, {}, 0};
  }
  NESK_TRY(release_page(b));
  return outcome;
}

Result<RemoveOutcome> Change::remove_from_branch(PageRef ref, Checksum checksum, ByteView key, std::size_t level) {
  auto bview = branch_view(ref);
  if (!bview) return forward_error(bview);
  const BranchView& b = *bview;
  auto route = b.route(key, format().order);
  if (!route) return forward_error(route);
  const std::size_t j = route->child, n = b.num_keys();
  auto child = remove(route->page, *b.checksum_of_child(j), key, level + 1);
  if (!child) return forward_error(child);
  if (!previous) return RemoveOutcome{RemoveKind::OnePage, ChildRef{ref.id, checksum}, {}, 0};
  const std::size_t s = j > 0 ? j - 1 : 1;

  BranchAssembler out(editing);
  switch (child->kind) {
    case RemoveKind::OnePage: {
      if (rewritten(ref.id, checksum)) {
        const PageId id = ref.id;
        if (!points_at(b, j, child->page)) {
          ref = PageRef{};
          NESK_TRY(set_child(id, n, j, child->page));
        }
        return RemoveOutcome{RemoveKind::OnePage, ChildRef{id, kPendingChecksum}, {}, 0};
      }
      auto copied = copy_with_child(b, j, child->page);
      if (!copied) return forward_error(copied);
      if (*copied) {
        NESK_TRY(release_page(ref.id));
        return RemoveOutcome{RemoveKind::OnePage, **copied, {}, 0};
      }
      for (std::size_t c = 0; c <= n; ++c) {
        out.add_child(c == j ? child->page : ChildRef{*b.child_page_number(c), *b.checksum_of_child(c)});
        if (c < n) {
          auto k = b.key(c);
          if (!k) return b.damaged_entry(c);
          out.add_key(*k);
        }
      }
      auto one = out.emit();
      if (!one) return forward_error(one);
      NESK_TRY(release_page(ref.id));
      return RemoveOutcome{RemoveKind::OnePage, *one, {}, 0};
    }
    case RemoveKind::LeafEmptied: {
      const std::size_t dropped_key = std::min(j, n - 1);
      for (std::size_t c = 0; c <= n; ++c) {
        if (c != j) out.add_child(*b.child_page_number(c), *b.checksum_of_child(c));
        if (c < n && c != dropped_key) {
          auto k = b.key(c);
          if (!k) return b.damaged_entry(c);
          out.add_key(*k);
        }
      }
      return finish_branch(out, ref.id);
    }
    case RemoveKind::LeafUnderfull: {
      auto sibling = read(*b.child_page_number(s), *b.checksum_of_child(s), level + 1);
      if (!sibling) return forward_error(sibling);
      auto sview = leaf_view(*sibling);
      if (!sview) return b.damaged("Children of different depths");
      auto s_used = sview->total_length();
      if (!s_used) return sview->damaged("Last value beyond end of data");
      if (sview->num_pairs() == 1 && *s_used >= page_size()) {
        // No merge with a single large pair: the rest of the leaf is written alone.
        auto alone = emit_leaf_without(child->leaf, child->removed);
        if (!alone) return forward_error(alone);
        for (std::size_t c = 0; c <= n; ++c) {
          if (c == j) {
            out.add_child(*alone);
          } else {
            out.add_child(*b.child_page_number(c), *b.checksum_of_child(c));
          }
          if (c < n) {
            auto k = b.key(c);
            if (!k) return b.damaged_entry(c);
            out.add_key(*k);
          }
        }
        return finish_branch(out, ref.id);
      }
      auto pview = leaf_view(child->leaf);
      if (!pview) return forward_error(pview);
      LeafAssembler merged(editing);
      if (j < s) {
        NESK_TRY(merged.add_pairs_of(*pview, child->removed));
        NESK_TRY(merged.add_pairs_of(*sview));
      } else {
        NESK_TRY(merged.add_pairs_of(*sview));
        NESK_TRY(merged.add_pairs_of(*pview, child->removed));
      }
      auto placed = emit_one_or_two(merged);
      if (!placed) return forward_error(placed);
      NESK_TRY(place_merged(out, b, j, s, *placed));
      NESK_TRY(release_page(sibling->id));
      return finish_branch(out, ref.id);
    }
    case RemoveKind::BranchUnderfull:
    case RemoveKind::BranchCollapsed: {
      auto sibling = read(*b.child_page_number(s), *b.checksum_of_child(s), level + 1);
      if (!sibling) return forward_error(sibling);
      auto sview = branch_view(*sibling);
      if (!sview) return b.damaged("Children of different depths");
      auto separator = b.key(std::min(j, s));
      if (!separator) return b.damaged_entry(std::min(j, s));
      // The child's content (all of the underfull branch p, or the collapsed branch's one
      // child g), B's separator between the two, and all of s, in key order.
      BranchAssembler merged(editing);
      std::optional<PageRef> underfull;
      std::optional<BranchView> pview;
      if (child->kind == RemoveKind::BranchUnderfull) {
        auto p = read(child->page.page, child->page.checksum, level + 1);
        if (!p) return forward_error(p);
        underfull = std::move(*p);
        auto v = branch_view(*underfull);
        if (!v) return forward_error(v);
        pview = *v;
      }
      auto add_child_side = [&]() -> Result<void> {
        if (pview) return merged.add_all_of(*pview);
        merged.add_child(child->page);
        return {};
      };
      if (j < s) {
        NESK_TRY(add_child_side());
        merged.add_key(*separator);
        NESK_TRY(merged.add_all_of(*sview));
      } else {
        NESK_TRY(merged.add_all_of(*sview));
        merged.add_key(*separator);
        NESK_TRY(add_child_side());
      }
      auto placed = emit_one_or_two(merged);
      if (!placed) return forward_error(placed);
      if (underfull) NESK_TRY(release_page(underfull->id));
      NESK_TRY(release_page(sibling->id));
      NESK_TRY(place_merged(out, b, j, s, *placed));
      return finish_branch(out, ref.id);
    }
  }
  return assertion_failed("removal outcome handled");
}

// ---- Checksums ----

Result<Checksum> Change::settle(PageId page, std::size_t level) {
  auto ref = read(page, kPendingChecksum, level);  // only uncommitted pages are settled
  if (!ref) return forward_error(ref);
  ByteView bytes = ref->bytes.bytes();
  // The checksum goes to the page store with the bytes it was computed from.
  auto noted = [&](Result<Checksum> sum, const std::uint8_t* data) {
    if (sum) store().note_checksum(page, data, *sum);
    return sum;
  };
  if (bytes[0] == kLeafPage) {
    return noted(checksum_of_leaf(page, bytes, format().key_width, format().value_width), bytes.data());
  }
  auto branch = branch_view(*ref);
  if (!branch) return forward_error(branch);
  const std::size_t n = branch->num_keys();
  std::vector<std::pair<std::size_t, Checksum>> settled;
  std::vector<std::pair<std::size_t, PageId>> pending;
  // The children this transaction rewrote since the last settling are the ones whose
  // checksum is pending; every other child's recorded checksum stands.
  for (std::size_t c = 0; c <= n; ++c) {
    PageId child = *branch->child_page_number(c);
    if (rewritten(child, *branch->checksum_of_child(c))) pending.emplace_back(c, child);
  }
  if (pending.empty()) return noted(checksum_of_branch(page, bytes, format().key_width), bytes.data());
  *ref = PageRef{};
  for (auto [c, child] : pending) {
    auto sum = settle(child, level + 1);
    if (!sum) return forward_error(sum);
    settled.emplace_back(c, *sum);
  }
  Result<Checksum> sum = Checksum{};
  const std::uint8_t* data = nullptr;
  {
    auto mut = store().write_page(page);
    if (!mut) return forward_error(mut);
    if (mut->size() < branch_checksum_offset(n + 1)) return assertion_failed("branch fits its page");
    for (auto [c, child_sum] : settled) child_sum.encode(mut->data() + branch_checksum_offset(c));
    data = mut->data();
    sum = checksum_of_branch(page, ByteView(mut->data(), mut->size()), format().key_width);
  }  // the page goes back to the store before its checksum does
  return noted(std::move(sum), data);
}

}  // namespace

// ---- TreeWriter ----

TreeWriter::TreeWriter(PageStore& store, std::optional<TreeRoot> root, TreeFormat format,
                       std::vector<PageId>& freed_pages) noexcept
    : store_(&store),
      root_(root),
      format_(format),
      freed_pages_(&freed_pages),
      limits_(TreeLimits::for_page_size(store.page_size())) {}

Result<void> TreeWriter::check_usable() const {
  if (broken_) return assertion_failed("tree changed after a failed change; the transaction must be aborted");
  return {};
}

PageStoreError TreeWriter::failed(PageStoreError error, std::uint64_t changes, std::uint64_t refused_length) {
  // With no change counted, root_ still describes the tree and the writer stays usable after the
  // error.
  if (changes > 0) broken_ = true;
  // A length of 0 means that the size was not filled in where the error arose, so the caller's
  // figure is put in. For a 30-byte key and a 5000-byte value, an insertion reports 5030.
  if (auto* refused = error.get_if<PageStoreError::ValueTooLarge>(); refused && refused->length == 0) {
    return PageStoreError::ValueTooLarge{refused_length};
  }
  return error;
}

Result<std::optional<PreviousValue>> TreeWriter::insert(ByteView key, ByteView value) {
  NESK_TRY(check_usable());
  // All size limits are tested before a Change exists, so a refused pair leaves the tree and the
  // writer as they were.
  if (value.size() > kMaxKeyOrValueLength) return unexpected(PageStoreError(PageStoreError::ValueTooLarge{value.size()}));
  if (key.size() > kMaxKeyOrValueLength) return unexpected(PageStoreError(PageStoreError::ValueTooLarge{key.size()}));
  const std::uint64_t pair = std::uint64_t{key.size()} + value.size();
  if (pair > kMaxPairLength) return unexpected(PageStoreError(PageStoreError::ValueTooLarge{pair}));

  Change change(*store_, format_, limits_, *freed_pages_, released_pages_);
  // Captures change by reference, so the count is read when the failure happens, not when the
  // lambda is made.
  auto fail = [&](PageStoreError error) { return unexpected(failed(std::move(error), change.editing.changes, pair)); };
  if (!root_) {
    LeafAssembler one(change.editing);
    one.add_pair(key, value);
    auto page = one.emit();
    if (!page) return fail(std::move(page).error());
    root_ = TreeRoot{page->page, kPendingChecksum, 1};
    return std::optional<PreviousValue>();
  }
  auto outcome = change.insert(root_->root, root_->checksum, key, value, 0);
  if (!outcome) return fail(std::move(outcome).error());
  ChildRef top = outcome->left;
  // A split that reaches the top makes the tree one level higher: a new root branch with one key
  // and two children.
  if (outcome->split) {
    BranchAssembler out(change.editing);
    out.add_child(outcome->left);
    out.add_key(key_view(outcome->separator));
    out.add_child(outcome->right);
    auto page = out.emit();
    if (!page) return fail(std::move(page).error());
    top = *page;
  }
  // Assigned only after every step has succeeded. Replacing a value in a tree of 5 pairs leaves
  // the length at 5; a new key makes it 6.
  root_ = TreeRoot{top.page, top.checksum, root_->length + (change.previous ? 0 : 1)};
  return std::move(change.previous);
}

Result<std::optional<PreviousValue>> TreeWriter::remove(ByteView key) {
  NESK_TRY(check_usable());
  if (!root_) return std::optional<PreviousValue>();
  Change change(*store_, format_, limits_, *freed_pages_, released_pages_);
  auto fail = [&](PageStoreError error) { return unexpected(failed(std::move(error), change.editing.changes, key.size())); };
  auto outcome = change.remove(root_->root, root_->checksum, key, 0);
  if (!outcome) return fail(std::move(outcome).error());
  if (!change.previous) return std::optional<PreviousValue>();
  const std::uint64_t length = root_->length - 1;
  // The root has no sibling to merge with, so shortages end here. An underfull root leaf is simply
  // rewritten without the removed pair.
  switch (outcome->kind) {
    case RemoveKind::LeafEmptied:
      root_.reset();
      break;
    case RemoveKind::LeafUnderfull: {
      auto page = change.emit_leaf_without(outcome->leaf, outcome->removed);
      if (!page) return fail(std::move(page).error());
      root_ = TreeRoot{page->page, kPendingChecksum, length};
      break;
    }
    default:
      // An underfull branch is accepted as the root. For a collapsed one, its only child becomes
      // the root and the tree loses a level.
      root_ = TreeRoot{outcome->page.page, outcome->page.checksum, length};
      break;
  }
  return std::move(change.previous);
}

Result<std::optional<TreeRoot>> TreeWriter::settle_checksums() {
  NESK_TRY(check_usable());
  if (!root_ || root_->checksum != kPendingChecksum || !store_->uncommitted(root_->root)) return root_;
  Change change(*store_, format_, limits_, *freed_pages_, released_pages_);
  auto sum = change.settle(root_->root, 0);
  if (!sum) return forward_error(sum);
  root_->checksum = *sum;
  return root_;
}

}  // namespace nesk
