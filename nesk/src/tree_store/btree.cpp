// Point lookups in one tree, descending from its root through the branch pages, and the
// branch pages a long-lived reader holds.
#include "tree_store/btree.h"

#include <new>

namespace nesk {

// ---- HeldPages ----

HeldPages::~HeldPages() { delete[] slots_.load(std::memory_order_acquire); }

// The count is loaded and stored separately, so lookups running at once may be counted as one.
// With kLookupsBeforeHolding at 4, a lone caller's first four lookups return false and the fifth
// makes the table.
bool HeldPages::begin_lookup() noexcept {
  if (slots_.load(std::memory_order_acquire)) return true;
  const std::uint32_t served = lookups_.load(std::memory_order_relaxed);
  if (served < kLookupsBeforeHolding) {
    lookups_.store(served + 1, std::memory_order_relaxed);
    return false;
  }
  Slot* fresh = new (std::nothrow) Slot[kSlots];
  if (!fresh) return false;  // the lookups go through the read cache as before
  Slot* expected = nullptr;
  // Two lookups may both build a table. The loser of the exchange deletes its own, and both return
  // true because slots_ is set either way. The pointer then stays the same until the destructor.
  if (!slots_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete[] fresh;
  return true;
}

void HeldPages::hold(PageId page, const Checksum& checked, const PageBytes& bytes) noexcept {
  Slot* slots = slots_.load(std::memory_order_acquire);
  // These loads and the additions below are separate steps, so threads holding pages at once can
  // pass the limits by a page each.
  if (!slots || held_.load(std::memory_order_relaxed) >= kMaxHeld ||
      held_bytes_.load(std::memory_order_relaxed) + bytes.size() > kMaxHeldBytes) {
    return;
  }
  const std::uint64_t key = key_of(page);
  // The mask wraps the probe, so slot 2047 is followed by slot 0. When all 16 probes find other
  // pages, this page is simply not held.
  for (std::size_t i = home(key), probes = 0; probes < kMaxProbes; i = (i + 1) & (kSlots - 1), ++probes) {
    std::uint64_t at = slots[i].key.load(std::memory_order_acquire);
    if (at == key) return;  // held already (perhaps for another checksum: left as it is)
    if (at != 0) continue;
    // kBusy claims the slot before it is filled. Being neither 0 nor a page's key, it makes find
    // and other callers of hold probe past the slot.
    if (!slots[i].key.compare_exchange_strong(at, kBusy, std::memory_order_acquire)) {
      if (at == key) return;
      continue;
    }
    held_.fetch_add(1, std::memory_order_relaxed);
    held_bytes_.fetch_add(bytes.size(), std::memory_order_relaxed);
    slots[i].checked = checked;
    slots[i].bytes = bytes;
    // The key is stored last, with release, so a find that sees it also sees the finished checksum
    // and bytes. The slot is not written again, which lets find return a pointer into it.
    slots[i].key.store(key, std::memory_order_release);
    return;
  }
}

// ---- TreeReader ----

namespace {

// The value of `key` in the leaf `bytes`, lent to `use`; whether it was there.
Result<bool> lend_from_leaf(PageId page, const PageBytes& bytes, const TreeFormat& format, ByteView key,
                            const ValueUse& use) {
  // The caller sends here whatever does not begin as a branch, an empty page included, so the type
  // is checked before the bytes are read as a leaf.
  auto type = page_type(page, bytes.bytes());
  if (!type) return forward_error(type);
  auto leaf = LeafView::open(page, bytes.bytes(), format.key_width, format.value_width);
  if (!leaf) return forward_error(leaf);
  auto found = leaf->search(key, format.order);
  if (!found) return forward_error(found);
  if (!found->found) return false;
  auto b = leaf->pair_bounds(found->index);
  if (!b) return leaf->damaged_entry(found->index);
  use(page, bytes, ByteView(bytes.data() + b->value_start, b->value_end - b->value_start));
  return true;
}

}  // namespace

Result<bool> TreeReader::lend(ByteView key, ValueUse use) const {
  if (!root_) return false;
  PageId page = root_->root;
  Checksum checksum = root_->checksum;
  // `page` and `checksum` name the next page to read, as its parent records them. The check is
  // renewed with them at each step down.
  PageCheck check(page, checksum, format_);
  // Only committed pages are held, and only by a reader that says it lives long.
  HeldPages* held = hint_ == ReadHint::Clean ? held_ : nullptr;
  // Asked once per lookup and before a page is lent, since it may allocate the table.
  const bool holding = held && held->begin_lookup();
  for (std::size_t level = 0; level < kMaxTreeDepth; ++level) {
    if (holding) {
      if (const PageBytes* bytes = held->find(page, checksum)) {
        auto branch = BranchView::open(page, bytes->bytes(), format_.key_width);
        if (!branch) return forward_error(branch);
        auto route = branch->route(key, format_.order);
        if (!route) return forward_error(route);
        page = route->page;
        checksum = route->checksum;
        check.renew(page, checksum);
        continue;
      }
    }
    // A branch is routed on the page cache's bytes in place; the leaf lends the value.
    bool at_leaf = false;
    Result<bool> found = false;
    // The lambda cannot return from lend, so it leaves its outcome in at_leaf, found and route. A
    // damaged leaf sets at_leaf too, and its error travels in `found`.
    Result<RouteResult> route = RouteResult{};
    auto step = [&](const PageBytes& bytes) {
      ByteView b = bytes.bytes();
      if (b.empty() || b[0] != kBranchPage) {
        at_leaf = true;
        found = lend_from_leaf(page, bytes, format_, key, use);
        return;
      }
      auto branch = BranchView::open(page, b, format_.key_width);
      if (!branch) {
        route = forward_error(branch);
        return;
      }
      route = branch->route(key, format_.order);
      // The page is held only once it has routed the key without error. `page` and `checksum`
      // still name this page here, as they move on only after the step.
      if (route && holding && check.get()) held->hold(page, checksum, bytes);
    };
    if (hint_ == ReadHint::Clean) {
      auto lent = store_->with_page(page, check.get(), PageUse(step));
      if (!lent) return forward_error(lent);
    } else {
      auto ref = store_->read_page(page, hint_, check.get());
      if (!ref) return forward_error(ref);
      step(ref->bytes);
    }
    if (at_leaf) return found;
    if (!route) return forward_error(route);
    page = route->page;
    checksum = route->checksum;
    check.renew(page, checksum);
  }
  // The level limit also ends a descent through damaged pages that lead back to one another.
  return too_deep(page);
}

Result<std::optional<ValueRef>> TreeReader::get(ByteView key) const {
  std::optional<ValueRef> out;
  auto keep = [&](PageId id, const PageBytes& page, ByteView value) {
    // The value is kept as an offset into the page, and ValueRef rebuilds the view from its own
    // page handle.
    out.emplace(PageRef{id, page}, static_cast<std::uint32_t>(value.data() - page.data()),
                static_cast<std::uint32_t>(value.size()));
  };
  auto found = lend(key, ValueUse(keep));
  if (!found) return forward_error(found);
  return out;
}

}  // namespace nesk
