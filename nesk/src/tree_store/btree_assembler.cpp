// The assemblers that write collected pairs or children into one or two new pages, choosing
// the split point, and the leaf editor's in-place changes of an uncommitted leaf.
#include "tree_store/btree_assembler.h"

#include <algorithm>
#include <cstring>

namespace nesk {

TreeLimits TreeLimits::for_page_size(std::uint32_t page_size) noexcept {
  TreeLimits limits;
  // The page size is widened before the shift, because 4096 << 20 is 2^32 and would not fit 32
  // bits. For 4096 the used-length limit is therefore the smaller; for 1024 the result is 2^30.
  limits.max_page_bytes = std::min<std::uint64_t>(kMaxPageUsedLength, std::uint64_t{page_size} << 20);
  return limits;
}

Unexpected<PageStoreError> cannot_hold() { return unexpected(PageStoreError(PageStoreError::ValueTooLarge{0})); }

namespace {

// The split point nearest to `preferred` (within [lowest, highest]) that `valid` accepts.
template <class Valid>
std::optional<std::size_t> nearest_valid(std::size_t preferred, std::size_t lowest, std::size_t highest,
                                         const Valid& valid) {
  // Candidates move outwards from `preferred`, the lower one first at equal distance: 5 within [1,
  // 8] tries 5, 4, 6, 3, 7, 2, 8, 1. The comparison with lowest + distance comes before the
  // subtraction so that the unsigned value cannot wrap. Callers must pass lowest <= highest.
  for (std::size_t distance = 0; distance <= highest - lowest; ++distance) {
    if (preferred >= lowest + distance && preferred - distance <= highest && valid(preferred - distance)) {
      return preferred - distance;
    }
    if (distance > 0 && preferred + distance <= highest && preferred + distance >= lowest &&
        valid(preferred + distance)) {
      return preferred + distance;
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- LeafAssembler ----

void LeafAssembler::add_pair(ByteView key, ByteView value) {
  // Only views are stored, so the source pages and buffers must stay alive and unchanged until the
  // pairs are written. The two running sums let the size be computed without a pass over the
  // pairs.
  pairs_.push_back(Entry{key, value});
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

Result<void> LeafAssembler::add_pairs_of(const LeafView& leaf, std::optional<std::size_t> skip) {
  pairs_.reserve(pairs_.size() + leaf.num_pairs());
  const std::uint8_t* data = leaf.bytes().data();
  for (std::size_t i = 0; i < leaf.num_pairs(); ++i) {
    if (skip && *skip == i) continue;
    auto b = leaf.pair_bounds(i);
    if (!b) return leaf.damaged_entry(i);
    add_pair(ByteView(data + b->key_start, b->key_end - b->key_start),
             ByteView(data + b->value_start, b->value_end - b->value_start));
  }
  return {};
}

std::uint64_t LeafAssembler::required_bytes() const noexcept {
  return leaf_required_bytes(pairs_.size(), key_bytes_, value_bytes_, editing_.format.key_width,
                             editing_.format.value_width);
}

// A single pair is never too big, since it cannot be split; write asks for as many bytes as it
// needs.
bool LeafAssembler::too_big() const noexcept { return pairs_.size() > 1 && required_bytes() > editing_.page_size(); }

bool LeafAssembler::valid(std::size_t n, std::uint64_t key_bytes, std::uint64_t value_bytes) const noexcept {
  return n >= 1 && n <= editing_.limits.max_entries &&
         leaf_required_bytes(n, key_bytes, value_bytes, editing_.format.key_width, editing_.format.value_width) <=
             editing_.limits.max_page_bytes;
}

bool LeafAssembler::needs_two() const noexcept {
  // The two tests differ: too_big compares with the ordinary page size, valid with the hard limits
  // on bytes and entries, which a leaf of many tiny pairs may reach first.
  return pairs_.size() > 1 && (too_big() || !valid(pairs_.size(), key_bytes_, value_bytes_));
}

// Writes pairs begin to end - 1. The byte counts must be the sums over just that range, because
// they size the page and tell the writer how much room the keys take ahead of the values.
Result<ChildRef> LeafAssembler::write(std::size_t begin, std::size_t end, std::uint64_t key_bytes,
                                      std::uint64_t value_bytes) {
  const TreeFormat& f = editing_.format;
  auto page = editing_.allocate(leaf_required_bytes(end - begin, key_bytes, value_bytes, f.key_width, f.value_width),
                                PagePriority::Low);
  if (!page) return forward_error(page);
  LeafWriter writer(MutableByteView(page->data(), page->size()), end - begin, key_bytes, f.key_width, f.value_width);
  for (std::size_t i = begin; i < end; ++i) writer.write_pair(pairs_[i].key, pairs_[i].value);
  NESK_TRY(writer.finish());
  return ChildRef{page->id, kPendingChecksum};
}

Result<ChildRef> LeafAssembler::emit() {
  // An assembler without pairs is refused here as well, as valid wants at least one.
  if (!valid(pairs_.size(), key_bytes_, value_bytes_)) return cannot_hold();
  return write(0, pairs_.size(), key_bytes_, value_bytes_);
}

Result<SplitPages> LeafAssembler::emit_two() {
  const std::size_t n = pairs_.size();
  if (n < 2) return cannot_hold();
  const std::uint64_t half = (key_bytes_ + value_bytes_) / 2;
  std::size_t d = 0;
  std::uint64_t sum = 0;
  // Stopping at n - 1 leaves the right page at least one pair. Pairs of 40, 10, 30 and 20 bytes
  // have half = 50, reached after two, so d = 2; pairs of 10, 10, 10 and 70 never reach it before
  // the stop, so d = 3.
  while (d != n - 1) {
    sum += pairs_[d].key.size() + pairs_[d].value.size();
    ++d;
    if (sum >= half) break;
  }
  auto prefix = [&](std::size_t end, std::uint64_t& keys, std::uint64_t& values) {
    keys = values = 0;
    for (std::size_t i = 0; i < end; ++i) keys += pairs_[i].key.size(), values += pairs_[i].value.size();
  };
  // Both halves must be valid, so moving the split to relieve one side cannot overfill the other.
  // The prefix is summed anew for each candidate.
  auto split_valid = [&](std::size_t at) {
    std::uint64_t k, v;
    prefix(at, k, v);
    return valid(at, k, v) && valid(n - at, key_bytes_ - k, value_bytes_ - v);
  };
  auto chosen = nearest_valid(d, 1, n - 1, split_valid);
  if (!chosen) return cannot_hold();
  d = *chosen;
  std::uint64_t k, v;
  prefix(d, k, v);
  // From here on a failure can leave a page behind: if the right page cannot be written, the left
  // one stays allocated, and editing_.changes has counted it.
  auto left = write(0, d, k, v);
  if (!left) return forward_error(left);
  auto right = write(d, n, key_bytes_ - k, value_bytes_ - v);
  if (!right) return forward_error(right);
  return SplitPages{*left, pairs_[d - 1].key, *right};
}

// ---- BranchAssembler ----

Result<void> BranchAssembler::add_all_of(const BranchView& branch) {
  // Children and keys alternate, and the last child has no key after it, which gives the keys + 1
  // children that emit checks for.
  for (std::size_t i = 0; i < branch.child_count(); ++i) {
    add_child(*branch.child_page_number(i), *branch.checksum_of_child(i));
    if (i < branch.num_keys()) {
      auto key = branch.key(i);
      if (!key) return branch.damaged_entry(i);
      add_key(*key);
    }
  }
  return {};
}

std::uint64_t BranchAssembler::required_bytes() const noexcept {
  return branch_required_bytes(keys_.size(), key_bytes_, editing_.format.key_width);
}

// Splitting moves one key up, so three keys are the fewest that leave one on each side.
bool BranchAssembler::too_big() const noexcept { return keys_.size() > 2 && required_bytes() > editing_.page_size(); }

bool BranchAssembler::valid(std::size_t num_keys, std::uint64_t key_bytes) const noexcept {
  return num_keys >= 1 && num_keys <= editing_.limits.max_entries &&
         branch_required_bytes(num_keys, key_bytes, editing_.format.key_width) <= editing_.limits.max_page_bytes;
}

bool BranchAssembler::needs_two() const noexcept {
  return keys_.size() > 2 && (too_big() || !valid(keys_.size(), key_bytes_));
}

// Writes keys first_key to end_key - 1 with children first_key to end_key, one more than the keys.
// Keys 3 and 4, for instance, go with children 3, 4 and 5.
Result<ChildRef> BranchAssembler::write(std::size_t first_key, std::size_t end_key, std::uint64_t key_bytes) {
  const std::size_t n = end_key - first_key;
  auto page = editing_.allocate(branch_required_bytes(n, key_bytes, editing_.format.key_width), PagePriority::High);
  if (!page) return forward_error(page);
  BranchWriter writer(MutableByteView(page->data(), page->size()), n, editing_.format.key_width);
  writer.set_first_child(children_[first_key].page, children_[first_key].checksum);
  for (std::size_t m = 0; m < n; ++m) {
    const ChildRef& child = children_[first_key + m + 1];
    writer.append_key_and_child(keys_[first_key + m], child.page, child.checksum, m);
  }
  NESK_TRY(writer.finish());
  return ChildRef{page->id, kPendingChecksum};
}

Result<ChildRef> BranchAssembler::emit() {
  if (children_.size() != keys_.size() + 1) return assertion_failed("children == keys + 1");
  if (!valid(keys_.size(), key_bytes_)) return cannot_hold();
  return write(0, keys_.size(), key_bytes_);
}

Result<SplitPages> BranchAssembler::emit_two() {
  const std::size_t n = keys_.size();
  if (children_.size() != n + 1) return assertion_failed("children == keys + 1");
  if (n < 3) return assertion_failed("num_keys >= 3");
  auto bytes_before = [&](std::size_t end) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < end; ++i) sum += keys_[i].size();
    return sum;
  };
  // Key m moves up: keys 0..m-1 go left, m+1.. go right.
  auto split_valid = [&](std::size_t m) {
    // The key that moves up counts for neither side. With n = 5 and m = 2, the left page has keys
    // 0 and 1 with children 0 to 2, and the right page keys 3 and 4 with children 3 to 5.
    std::uint64_t left = bytes_before(m);
    return valid(m, left) && valid(n - 1 - m, key_bytes_ - left - keys_[m].size());
  };
  // The bounds 1 and n - 2 leave each page at least one key; the check for n >= 3 above keeps the
  // range from being empty.
  auto chosen = nearest_valid(n / 2, 1, n - 2, split_valid);
  if (!chosen) return cannot_hold();
  const std::size_t m = *chosen;
  std::uint64_t left_bytes = bytes_before(m);
  auto left = write(0, m, left_bytes);
  if (!left) return forward_error(left);
  auto right = write(m + 1, n, key_bytes_ - left_bytes - keys_[m].size());
  if (!right) return forward_error(right);
  return SplitPages{*left, keys_[m], *right};
}

// ---- LeafEditor ----

bool LeafEditor::fits_in_place(const LeafView& leaf, std::size_t i, bool replacing, std::uint64_t key_len,
                               std::uint64_t value_len, const TreeLimits& limits) noexcept {
  auto used = leaf.total_length();
  if (!used) return false;
  const std::uint64_t free = leaf.bytes().size() - *used;
  std::uint64_t growth;
  if (replacing) {
    auto b = leaf.pair_bounds(i);
    if (!b) return false;
    std::uint64_t old_len = std::uint64_t{b->key_end - b->key_start} + (b->value_end - b->value_start);
    // A replacement that does not grow needs no free space. Returning here also keeps the unsigned
    // subtraction below from wrapping.
    if (key_len + value_len <= old_len) return true;
    growth = key_len + value_len - old_len;
  } else {
    if (leaf.page().order > 0 && i < leaf.num_pairs()) return false;
    if (leaf.num_pairs() + 1 > limits.max_entries) return false;
    // Each part without a fixed width also needs a 4-byte entry in its table of ends. A 5-byte key
    // with a 20-byte value, both of variable width, grows the page by 33 bytes.
    growth = key_len + value_len + (leaf.key_width() ? 0 : 4) + (leaf.value_width() ? 0 : 4);
  }
  return free >= growth && *used + growth <= limits.max_page_bytes;
}

Result<void> LeafEditor::insert_in_place(std::size_t i, bool replacing, ByteView key, ByteView value) {
  return edit(replacing ? Edit::Replace : Edit::Insert, i, key, value);
}

Result<void> LeafEditor::remove_in_place(std::size_t i) { return edit(Edit::Remove, i, ByteView(), ByteView()); }

namespace {

// A run of bytes to move: `from` is its offset before the edit, `shift` the signed distance to its
// new place.
struct Segment {
  std::uint64_t from;
  std::uint64_t len;
  std::int64_t shift;
};

// Moves segments that keep their order and land on disjoint places: those moving left
// first, front to back, then those moving right, back to front, so that no segment
// overwrites one not yet moved.
void move_segments(std::uint8_t* data, const Segment* segments, std::size_t count) {
  for (std::size_t s = 0; s < count; ++s) {
    const Segment& g = segments[s];
    // memmove, because a segment longer than its shift overlaps its own new place.
    if (g.shift < 0 && g.len > 0) std::memmove(data + g.from + g.shift, data + g.from, g.len);
  }
  for (std::size_t s = count; s-- > 0;) {
    const Segment& g = segments[s];
    if (g.shift > 0 && g.len > 0) std::memmove(data + g.from + g.shift, data + g.from, g.len);
  }
}

void add_to_offsets(std::uint8_t* entries, std::size_t begin, std::size_t end, std::int64_t delta) {
  for (std::size_t j = begin; j < end; ++j) {
    store_u32(entries + 4 * j, static_cast<std::uint32_t>(load_u32(entries + 4 * j) + delta));
  }
}

}  // namespace

// The page holds the pair count at byte 2, then from byte 4 the table of key ends, the table of
// value ends, the keys and the values, all packed. A table is absent when its width is fixed. Ends
// are offsets from the start of the page, so nearly every edit must adjust them. Everything that
// can fail is done before the first byte moves, so an error leaves the page as it was.
Result<void> LeafEditor::edit(Edit mode, std::size_t i, ByteView key, ByteView value) {
  auto view = LeafView::open(page_, bytes_, format_.key_width, format_.value_width);
  if (!view) return forward_error(view);
  const std::size_t n = view->num_pairs();
  if (mode == Edit::Remove) {
    if (i >= n) return assertion_failed("i < num_pairs");
    if (n <= 1) return assertion_failed("num_pairs > 1");
  } else {
    if (mode == Edit::Replace ? i >= n : i > n) return assertion_failed("i <= num_pairs");
    if (mode == Edit::Insert && n >= kMaxPageEntries) return assertion_failed("num_pairs < 65535");
    // A fixed-width part has no table of ends, so its places follow from the width alone and
    // another length would misplace the pairs after it.
    if (format_.key_width && key.size() != *format_.key_width) return assertion_failed("key.len() == fixed key width");
    if (format_.value_width && value.size() != *format_.value_width) {
      return assertion_failed("value.len() == fixed value width");
    }
  }
  // Keys and values are packed, so the last pair tells where the keys end, where the values start
  // and where the used bytes end.
  auto last = view->pair_bounds(n - 1);
  if (!last) return view->damaged_entry(n - 1);
  const std::uint64_t keys_end = last->key_end, values_start = last->key_end, values_end = last->value_end;
  // [ks, ke) and [vs, ve) are the old bytes that give way to the new key and value. An append,
  // with i == n, keeps these empty ranges at the ends of the two areas.
  std::uint64_t ks = keys_end, ke = keys_end, vs = values_end, ve = values_end;
  if (i < n) {
    auto b = view->pair_bounds(i);
    if (!b) return view->damaged_entry(i);
    ks = b->key_start, ke = b->key_end, vs = b->value_start, ve = b->value_end;
    if (mode == Edit::Insert) ke = ks, ve = vs;  // pair i stays, after the new one
  }
  const std::int64_t a = format_.key_width ? 0 : 4, b = format_.value_width ? 0 : 4;
  const std::size_t n2 = mode == Edit::Insert ? n + 1 : (mode == Edit::Remove ? n - 1 : n);
  const std::int64_t d_arr = (static_cast<std::int64_t>(n2) - static_cast<std::int64_t>(n)) * (a + b);
  const bool adds = mode != Edit::Remove;
  const std::int64_t dk = static_cast<std::int64_t>(adds ? key.size() : 0) - static_cast<std::int64_t>(ke - ks);
  const std::int64_t dv = static_cast<std::int64_t>(adds ? value.size() : 0) - static_cast<std::int64_t>(ve - vs);
  // Take three pairs with 2-byte keys and 10-byte values, both of variable width: keys start at
  // 28, values at 34, and the used bytes end at 64. Inserting a 3-byte key and a 5-byte value at i
  // = 1 gives d_arr = 8, dk = 3 and dv = 5, so used = 80.
  const std::uint64_t used = values_end + d_arr + dk + dv;
  if (used > bytes_.size() || used > kMaxPageUsedLength) return assertion_failed("edited leaf fits its page");

  // Entries after i: an insertion moves them one slot up, a removal one slot down.
  const std::size_t hi_begin = mode == Edit::Insert ? i : i + 1;
  const std::int64_t slot = mode == Edit::Insert ? 1 : (mode == Edit::Remove ? -1 : 0);
  const std::uint64_t ke_base = 4, ve_base = 4 + n * a, key_area = 4 + n * (a + b);
  // The table of value ends follows the table of key ends, so it shifts by one key entry when the
  // count changes.
  const std::int64_t ve_move = (static_cast<std::int64_t>(n2) - static_cast<std::int64_t>(n)) * a;
  // Listed in page order, as move_segments needs. Each shift sums the size changes ahead of the
  // segment: in the example above the keys from i on move by 11 and the values from i on by 16. A
  // shorter key with a longer value mixes directions, moving the later keys left and the later
  // values right.
  const Segment segments[] = {
      {ke_base, static_cast<std::uint64_t>(a) * i, 0},
      {ke_base + a * hi_begin, static_cast<std::uint64_t>(a) * (n - hi_begin), slot * a},
      {ve_base, static_cast<std::uint64_t>(b) * i, ve_move},
      {ve_base + b * hi_begin, static_cast<std::uint64_t>(b) * (n - hi_begin), ve_move + slot * b},
      {key_area, ks - key_area, d_arr},
      {ke, keys_end - ke, d_arr + dk},
      {values_start, vs - values_start, d_arr + dk},
      {ve, values_end - ve, d_arr + dk + dv},
  };
  std::uint8_t* data = bytes_.data();
  move_segments(data, segments, std::size(segments));

  // The offsets are adjusted after the move, where the entries now lie. Keys before i moved only
  // with the tables; later ones also by the change in key length. After a removal the later
  // entries have slid down to slot i, so the second range begins there.
  if (a != 0) {
    add_to_offsets(data + 4, 0, i, d_arr);
    add_to_offsets(data + 4, adds ? i + 1 : i, n2, d_arr + dk);
    // The new key starts at ks + d_arr, and its end is stored: 30 + 8 + 3 = 41 in the example.
    if (adds) store_u32(data + 4 + 4 * i, static_cast<std::uint32_t>(ks + d_arr + key.size()));
  }
  if (b != 0) {
    // Found with n2, since the table of key ends already has its new length.
    std::uint8_t* ends = data + 4 + n2 * a;
    add_to_offsets(ends, 0, i, d_arr + dk);
    add_to_offsets(ends, adds ? i + 1 : i, n2, d_arr + dk + dv);
    if (adds) store_u32(ends + 4 * i, static_cast<std::uint32_t>(vs + d_arr + dk + value.size()));
  }
  if (adds) {
    // The old bytes here have been moved away by now, so `key` and `value` must not point into
    // this page. The tests for empty keep a null pointer from reaching memcpy.
    if (!key.empty()) std::memcpy(data + ks + d_arr, key.data(), key.size());
    if (!value.empty()) std::memcpy(data + vs + d_arr + dk, value.data(), value.size());
  }
  // The count fits 16 bits because an insertion into a leaf of kMaxPageEntries pairs was refused
  // above.
  store_u16(data + 2, static_cast<std::uint16_t>(n2));
  return {};
}

}  // namespace nesk
