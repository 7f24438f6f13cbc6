// The key and value codecs, the checks and accessors of the leaf and branch page views, the
// writers that fill fresh pages, and the page checksums.
#include "tree_store/btree_base.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tree_store/page_store/xxh3.h"

namespace nesk {

namespace {

// An empty view may carry a null pointer, and memcpy must not be given one even for zero bytes,
// hence the test. The caller has already checked that `to` has room.
void copy_bytes(std::uint8_t* to, ByteView from) noexcept {
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
}

std::string page_text(const char* kind, PageId page) {
  return std::string(kind) + " page " + page.to_string() + " corrupted. ";
}

// The offset is 64 bits wide so that sums of counts and widths are reported as computed, before
// any narrowing to the 32-bit offsets of a page.
Unexpected<PageStoreError> beyond_end(const char* kind, PageId page, std::uint64_t offset, std::size_t len) {
  return corrupted(page_text(kind, page) + "Last offset " + std::to_string(offset) + " beyond end of data " +
                   std::to_string(len));
}

}  // namespace

// ---- Codecs ----

std::array<std::uint8_t, FreedPagesKey::kEncodedLen> FreedPagesKey::encode() const noexcept {
  // The transaction id fills bytes 0..7 and the sequence bytes 8..15. compare_keys loads the same
  // two words for KeyOrder::U64Pair, so encoded keys sort as the struct does: by transaction, then
  // by sequence.
  std::array<std::uint8_t, kEncodedLen> out{};
  store_u64(out.data(), transaction_id.value);
  store_u64(out.data() + 8, sequence);
  return out;
}

std::optional<FreedPagesKey> FreedPagesKey::decode(ByteView bytes) noexcept {
  // Only the exact length is accepted, which keeps both 8-byte loads inside the view.
  if (bytes.size() != kEncodedLen) return std::nullopt;
  return FreedPagesKey{TransactionId{load_u64(bytes.data())}, load_u64(bytes.data() + 8)};
}

std::vector<std::uint8_t> encode_type_name(const TypeName& type) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + type.name.size());
  out.push_back(static_cast<std::uint8_t>(type.classification));
  out.insert(out.end(), type.name.begin(), type.name.end());
  return out;
}

Result<TypeName> decode_type_name(ByteView bytes) {
  if (bytes.empty()) return corrupted("Empty type name in a table descriptor");
  std::uint8_t classification = bytes[0];
  // Tested before the cast below, so the enum can only receive 1 or 2 from a stored record.
  if (classification != 1 && classification != 2) {
    return corrupted("Invalid type name classification " + std::to_string(unsigned{classification}) +
                     " in a table descriptor");
  }
  ByteView name = bytes.subspan(1);
  if (!is_utf8(name)) return corrupted("Type name in a table descriptor is not valid UTF-8");
  return TypeName{static_cast<TypeClassification>(classification),
                  std::string(reinterpret_cast<const char*>(name.data()), name.size())};
}

void encode_optional_tree_root(const std::optional<TreeRoot>& root, std::uint8_t* out) noexcept {
  // Clears the whole field first: an absent root then leaves no stale bytes from the buffer in the
  // record. `out` must have room for kOptionalTreeRootLen bytes in either case.
  std::fill(out, out + kOptionalTreeRootLen, std::uint8_t{0});
  if (!root) return;
  out[0] = 1;
  root->encode(out + 1);
}

std::optional<TreeRoot> decode_optional_tree_root(const std::uint8_t* in) noexcept {
  // No length is passed in, so the caller must have made sure that the full kOptionalTreeRootLen
  // bytes are readable.
  if (in[0] == 0) return std::nullopt;
  return TreeRoot::decode(in + 1);
}

// Decodes each sequence to its code point and then judges the number. For example e2 82 ac gives
// 0x2, then 0x82, then 0x20ac, which is at least 0x800 and so accepted. An empty view is valid.
bool is_utf8(ByteView bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* end = p + bytes.size();
  while (p < end) {
    std::uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t extra;
    // The smallest code point that needs this many bytes; anything lower is an overlong form.
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      // Reached by a continuation byte with no lead byte before it (80..bf) and by f8..ff.
      return false;
    }
    // The sequence takes extra + 1 bytes, so exactly `extra` bytes left is already too few. This
    // must come before the loop that reads p[1]..p[extra].
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Rejects overlong forms (c0 80 decodes to 0, below 0x80), numbers past the Unicode range, and
    // surrogates (ed a0 80 decodes to 0xd800).
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += extra + 1;
  }
  return true;
}

Result<std::string> decode_string(ByteView bytes, PageId page) {
  if (!is_utf8(bytes)) return corrupted("Page " + page.to_string() + " corrupted. Stored string is not valid UTF-8");
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Result<std::uint8_t> page_type(PageId page, ByteView bytes) {
  if (bytes.empty()) return corrupted("Page " + page.to_string() + " corrupted. Empty page");
  std::uint8_t type = bytes[0];
  if (type != kLeafPage && type != kBranchPage) {
    return corrupted("Page " + page.to_string() + " corrupted. Unknown page type " + std::to_string(unsigned{type}));
  }
  return type;
}

// Runs as the RangeCheck callback; `context` is the PageCheck itself, which the constructor stored
// as `this`. The hashed length comes from the page's own header and offsets, so a damaged page may
// fail in checksum_of_page before there is any sum to compare. The expected sum is read through
// check_, where renew() replaces it.
Result<void> PageCheck::verify(const void* context, ByteView bytes) {
  const auto& self = *static_cast<const PageCheck*>(context);
  auto sum = checksum_of_page(self.page_, bytes, self.format_);
  if (!sum) return forward_error(sum);
  if (*sum != self.check_.expected) {
    return corrupted("Page " + self.page_.to_string() + " corrupted. Checksum does not match the one recorded for it");
  }
  return {};
}

Result<PageRef> read_tree_page(PageStore& store, PageId page, const Checksum& expected, const TreeFormat& format,
                               ReadHint hint) {
  // Must stay alive until read_page returns, since the pointer from get() leads back into this
  // object.
  PageCheck check(page, expected, format);
  auto ref = store.read_page(page, hint, check.get());
  if (!ref) return ref;
  // With a pending checksum get() is null and the read has no check to run, so the type byte is
  // tested here for that case too.
  auto type = page_type(page, ref->bytes.bytes());
  if (!type) return forward_error(type);
  return ref;
}

Unexpected<PageStoreError> too_deep(PageId page) {
  return corrupted("Page " + page.to_string() + " corrupted. Tree deeper than " + std::to_string(kMaxTreeDepth) +
                   " levels");
}

// ---- LeafView ----

Result<LeafView> LeafView::open(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width,
                                std::optional<std::uint32_t> value_width) {
  // Establishes what the accessors rely on: at least one pair, and a header and offset arrays that
  // lie inside the page. Stored offsets of single entries are not examined here; each accessor
  // checks the ones it uses.
  LeafView v;
  v.data_ = bytes.data();
  v.len_ = bytes.size();
  v.page_ = page;
  v.key_width_ = key_width;
  v.value_width_ = value_width;
  if (v.len_ < 4) return beyond_end("Leaf", page, 4, v.len_);
  if (v.data_[0] != kLeafPage) return v.damaged("Not a leaf page");
  v.n_ = load_u16(v.data_ + 2);
  // Later code indexes entry n - 1 without a test, which would wrap for an empty page.
  if (v.n_ == 0) return v.damaged("No pairs");
  // Widened to 64 bits: at most 65535 entries times a 32-bit width cannot wrap, so the comparisons
  // with the page length hold.
  std::uint64_t n = v.n_;
  // Four header bytes plus 4 per pair for each variable side. Three pairs with variable keys and
  // values give 4 + 12 + 12 = 28.
  std::uint64_t k = 4 + (key_width ? 0 : 4 * n) + (value_width ? 0 : 4 * n);
  if (k > v.len_) return beyond_end("Leaf", page, k, v.len_);
  v.key_area_ = static_cast<std::uint32_t>(k);
  // Where the values start: after the last key. Checked here once, reported where used.
  std::uint64_t area = key_width ? k + n * *key_width : load_u32(v.data_ + 4 + 4 * (n - 1));
  // A bad value area does not fail open(): keys can still be read and searched, while
  // value_area_start() gives nothing and so pair_bounds() and value() do too.
  v.value_area_ok_ = area >= k && area <= v.len_;
  v.value_area_ = v.value_area_ok_ ? static_cast<std::uint32_t>(area) : 0;
  // Fixed widths put every position at a known place: check the whole area once.
  std::uint64_t fixed_end = k + (key_width ? n * *key_width : 0) + (key_width && value_width ? n * *value_width : 0);
  // After this, key() and the search may address fixed-width keys without a bounds test.
  // Fixed-width values behind variable keys are not covered, so pair_bounds() and
  // value_end_offset() test those themselves.
  if (fixed_end > v.len_) return beyond_end("Leaf", page, fixed_end, v.len_);
  return v;
}

Unexpected<PageStoreError> LeafView::damaged(std::string_view what) const {
  return corrupted(page_text("Leaf", page_) + std::string(what));
}

Unexpected<PageStoreError> LeafView::damaged_entry(std::size_t i) const {
  return damaged("Offsets of pair " + std::to_string(i) + " out of bounds");
}


// For fixed widths the end is computed and checked against the page: with values from 28 and width
// 8, pair 1 ends at 28 + 2 * 8 = 44. For variable values the stored offset is returned as it is,
// and the caller must compare it with the page length.
std::optional<std::uint32_t> LeafView::value_end_offset(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  if (value_width_) {
    auto start = value_area_start();
    if (!start) return std::nullopt;
    std::uint64_t end = *start + (i + 1) * std::uint64_t{*value_width_};
    if (end > len_) return std::nullopt;
    return static_cast<std::uint32_t>(end);
  }
  return load_u32(data_ + 4 + (key_width_ ? 0 : 4 * n_) + 4 * i);
}

std::optional<std::uint32_t> LeafView::key_start(std::size_t i) const noexcept {
  if (i == 0) return key_area_;
  return key_end_offset(i - 1);
}



std::optional<ByteView> LeafView::value(std::size_t i) const noexcept {
  // pair_bounds() locates the key as well, so a pair whose key offsets are damaged yields no value
  // either.
  auto b = pair_bounds(i);
  if (!b) return std::nullopt;
  return ByteView(data_ + b->value_start, b->value_end - b->value_start);
}


std::optional<std::uint64_t> LeafView::total_length() const noexcept {
  auto end = value_end_offset(n_ - 1);
  if (!end || *end > len_) return std::nullopt;
  return *end;
}

std::optional<std::uint64_t> LeafView::bytes_of_pairs(std::size_t start, std::size_t end) const noexcept {
  if (start >= end) return 0;
  auto first = pair_bounds(start);
  auto last = pair_bounds(end - 1);
  // Each pair can be sound alone and still be out of order with the other; without the order tests
  // the unsigned subtractions below would wrap.
  if (!first || !last || last->key_end < first->key_start || last->value_end < first->value_start) {
    return std::nullopt;
  }
  return std::uint64_t{last->key_end - first->key_start} + (last->value_end - first->value_start);
}

namespace {

// Where a binary search over keys ended: the index of the first key not less than the
// query and whether it is equal, or the index of a key whose offsets are damaged.
struct Probe {
  std::size_t index;
  bool found;
  bool damaged;
};

// The one binary search of leaves and branches, specialized for each way of finding a key
// and comparing it, so that the loop does neither test again at each step.
template <class KeyAt, class Compare>
inline Probe binary_search(std::size_t n, const KeyAt& key_at, const Compare& compare) noexcept {
  // Keys before `lo` are less than the query and keys from `hi` on are greater, provided the page
  // is sorted. The range shrinks at each step even if it is not, so the loop ends on any page.
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    ByteView key;
    // Only keys that the search lands on are checked, so damage elsewhere in the page goes
    // unnoticed here.
    if (!key_at(mid, key)) return Probe{mid, false, true};
    // The query is the left operand: a negative result means that it sorts before the key, and the
    // search goes left.
    const int c = compare(key);
    if (c < 0) {
      hi = mid;
    } else if (c == 0) {
      // Stops at whichever equal key it meets, which is the first one only if keys are distinct.
      // Under KeyOrder::Unit every key is equal, so three keys would give index 1.
      return Probe{mid, true, false};
    } else {
      lo = mid + 1;
    }
  }
  return Probe{lo, false, false};
}

// Keys of a page: `ends` holds the end offset of each variable-length key, the first key
// starts at `area`; fixed-length keys lie back to back from `area`.
template <class Compare>
inline Probe search_keys(const std::uint8_t* data, std::size_t len, std::size_t n, std::uint32_t area,
                         const std::uint8_t* ends, std::optional<std::uint32_t> width, const Compare& compare) noexcept {
  // No bounds test in this branch: open() has checked that n * width bytes from `area` lie inside
  // the page.
  if (width) {
    const std::uint32_t w = *width;
    return binary_search(
        n, [&](std::size_t i, ByteView& key) { return key = ByteView(data + area + i * w, w), true; }, compare);
  }
  return binary_search(
      n,
      [&](std::size_t i, ByteView& key) {
        const std::uint32_t start = i == 0 ? area : load_u32(ends + 4 * (i - 1));
        const std::uint32_t end = load_u32(ends + 4 * i);
        // Offsets come from the page, so they are checked before a view is formed: not before the
        // key area, not backwards, not past the end.
        if (start < area || end < start || end > len) return false;
        key = ByteView(data + start, end - start);
        return true;
      },
      compare);
}

inline Probe search_page(const std::uint8_t* data, std::size_t len, std::size_t n, std::uint32_t area,
                         const std::uint8_t* ends, std::optional<std::uint32_t> width, ByteView query,
                         KeyOrder order) noexcept {
  // Byte order calls its comparison directly, which keeps the switch of compare_keys out of the
  // search loop.
  if (order == KeyOrder::Bytes) {
    return search_keys(data, len, n, area, ends, width, [&](ByteView key) { return detail::compare_bytes(query, key); });
  }
  return search_keys(data, len, n, area, ends, width, [&](ByteView key) { return compare_keys(order, query, key); });
}

}  // namespace

Result<SearchResult> LeafView::search(ByteView query, KeyOrder order) const {
  // The key end offsets follow the 4-byte header directly; with fixed-width keys that pointer is
  // not used. A query greater than all keys gives index n, the place where it would be appended.
  const Probe p = search_page(data_, len_, n_, key_area_, data_ + 4, key_width_, query, order);
  if (p.damaged) return damaged_entry(p.index);
  return SearchResult{p.index, p.found};
}

// ---- BranchView ----

Result<BranchView> BranchView::open(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width) {
  BranchView v;
  v.data_ = bytes.data();
  v.len_ = bytes.size();
  v.page_ = page;
  v.key_width_ = key_width;
  // The fixed header must be there before the type byte and the count are read.
  if (v.len_ < 8) return beyond_end("Branch", page, 8, v.len_);
  if (v.data_[0] != kBranchPage) return v.damaged("Not a branch page");
  v.n_ = load_u16(v.data_ + 2);
  // route() and total_length() use entry n - 1 or its neighbours without a test, so a branch
  // without keys is refused here.
  if (v.n_ == 0) return v.damaged("No keys");
  std::uint64_t n = v.n_;
  // Each child takes 24 bytes, 16 of checksum and 8 of page number, and there is one child more
  // than keys. Two variable-length keys give 8 + 72 + 8 = 88.
  std::uint64_t area = 8 + 24 * (n + 1) + (key_width ? 0 : 4 * n);
  if (area > v.len_) return beyond_end("Branch", page, area, v.len_);
  v.key_area_ = static_cast<std::uint32_t>(area);
  // Only fixed-width keys can be bounded in advance. Variable ones are checked by key() and by the
  // search as they are used.
  std::uint64_t fixed_end = area + (key_width ? n * *key_width : 0);
  if (fixed_end > v.len_) return beyond_end("Branch", page, fixed_end, v.len_);
  return v;
}

Unexpected<PageStoreError> BranchView::damaged(std::string_view what) const {
  return corrupted(page_text("Branch", page_) + std::string(what));
}

Unexpected<PageStoreError> BranchView::damaged_entry(std::size_t i) const {
  return damaged("Offsets of key " + std::to_string(i) + " out of bounds");
}




std::optional<PageId> BranchView::child_page_number(std::size_t i) const noexcept {
  // Index n is valid, because there are n + 1 children. open() has already placed both child
  // arrays inside the page.
  if (i > n_) return std::nullopt;
  return PageId::decode(data_ + branch_child_offset(n_, i));
}

std::optional<Checksum> BranchView::checksum_of_child(std::size_t i) const noexcept {
  if (i > n_) return std::nullopt;
  return Checksum::decode(data_ + branch_checksum_offset(i));
}

std::optional<std::uint64_t> BranchView::total_length() const noexcept {
  // The optional always holds a value, since open() refuses zero keys. The offset itself may still
  // be damaged, hence the comparison below.
  std::uint32_t end = *key_end_offset(n_ - 1);
  if (end > len_) return std::nullopt;
  return end;
}

// With separators 10 and 20, a query of 10 goes to child 0, 15 to child 1 and 25 to child 2. The
// search index is at most n, so it is always a valid child and both lookups below can be
// dereferenced.
Result<RouteResult> BranchView::route(ByteView query, KeyOrder order) const {
  // The key end offsets lie behind the header and the 24 bytes of each child.
  const Probe p = search_page(data_, len_, n_, key_area_, data_ + 8 + 24 * (n_ + 1), key_width_, query, order);
  if (p.damaged) return damaged_entry(p.index);
  // An equal separator routes to its own child, as the first one not less does.
  return RouteResult{p.index, *child_page_number(p.index), *checksum_of_child(p.index)};
}

// ---- Writers ----

std::uint64_t leaf_required_bytes(std::uint64_t num_pairs, std::uint64_t key_bytes, std::uint64_t value_bytes,
                                  std::optional<std::uint32_t> key_width,
                                  std::optional<std::uint32_t> value_width) noexcept {
  // Must agree with the layout that LeafWriter fills. Three pairs with 12 key bytes and 30 value
  // bytes take 12 + 30 + 16 + 12 = 70 when both sides are variable, and 46 when both are fixed.
  return key_bytes + value_bytes + (key_width ? 4 : 4 + 4 * num_pairs) + (value_width ? 0 : 4 * num_pairs);
}

std::uint64_t branch_required_bytes(std::uint64_t num_keys, std::uint64_t key_bytes,
                                    std::optional<std::uint32_t> key_width) noexcept {
  // The constant 32 is the 8-byte header plus the 24 bytes of the extra child. Two variable keys
  // of 10 bytes together take 10 + 32 + 48 + 8 = 98.
  return key_bytes + 32 + 24 * num_keys + (key_width ? 0 : 4 * num_keys);
}

// Keys and values are filled side by side through two cursors. The values start after the
// provisioned key bytes, so the caller must know the exact total of key bytes before the first
// pair. value_pos_ may lie past the page at this point; write_pair() tests it before writing.
LeafWriter::LeafWriter(MutableByteView page, std::size_t num_pairs, std::uint64_t provisioned_key_bytes,
                       std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width) noexcept
    : page_(page),
      n_(num_pairs),
      provisioned_key_bytes_(provisioned_key_bytes),
      key_width_(key_width),
      value_width_(value_width),
      key_area_(4 + (key_width ? 0 : 4 * std::uint64_t{num_pairs}) + (value_width ? 0 : 4 * std::uint64_t{num_pairs})),
      key_pos_(key_area_),
      value_pos_(key_area_ + provisioned_key_bytes) {
  // Checked before the count is narrowed to 16 bits below.
  if (num_pairs > kMaxPageEntries) {
    fail("num_pairs <= 65535");
    return;
  }
  if (key_area_ > page_.size()) {
    fail("leaf header fits the page");
    return;
  }
  page_[0] = kLeafPage;
  // The reserved byte is hashed with the rest of the page, and a page from allocate_to_fill need
  // not be zeroed, so it is set explicitly.
  page_[1] = 0;
  store_u16(page_.data() + 2, static_cast<std::uint16_t>(num_pairs));
}

// All tests come before the first store, so a refused pair leaves the page and the cursors as they
// were. Pairs are laid down in call order without comparing keys; the caller must supply them
// sorted for the search to work.
void LeafWriter::write_pair(ByteView key, ByteView value) noexcept {
  if (failure_) return;
  if (written_ >= n_) return fail("pairs written < num_pairs");
  if (key_width_ && key.size() != *key_width_) return fail("key.len() == fixed key width");
  if (value_width_ && value.size() != *value_width_) return fail("value.len() == fixed value width");
  std::uint64_t key_end = key_pos_ + key.size();
  // A key past its provision would run into the values already written.
  if (key_end - key_area_ > provisioned_key_bytes_) return fail("key bytes <= provisioned_key_bytes");
  std::uint64_t value_end = value_pos_ + value.size();
  // This bounds the key as well: its end is at most the start of the value area, which is at most
  // value_end.
  if (value_end > page_.size() || value_end > kMaxPageUsedLength) return fail("pair fits the page");
  // Offsets count from the start of the page, not from the key area.
  if (!key_width_) store_u32(page_.data() + 4 + 4 * written_, static_cast<std::uint32_t>(key_end));
  if (!value_width_) {
    store_u32(page_.data() + 4 + (key_width_ ? 0 : 4 * n_) + 4 * written_, static_cast<std::uint32_t>(value_end));
  }
  copy_bytes(page_.data() + key_pos_, key);
  copy_bytes(page_.data() + value_pos_, value);
  key_pos_ = key_end;
  value_pos_ = value_end;
  ++written_;
}

Result<void> LeafWriter::finish() const {
  if (failure_) return assertion_failed(failure_);
  if (written_ != n_) return assertion_failed("pairs written == num_pairs");
  // Readers take the end of the last key as the start of the values. Unused provision would leave
  // a gap there, and every fixed-width value and the first variable one would be read from the
  // wrong place.
  if (key_pos_ - key_area_ != provisioned_key_bytes_) return assertion_failed("key bytes == provisioned_key_bytes");
  return {};
}

BranchWriter::BranchWriter(MutableByteView page, std::size_t num_keys, std::optional<std::uint32_t> key_width) noexcept
    : page_(page),
      n_(num_keys),
      key_width_(key_width),
      key_area_(8 + 24 * (std::uint64_t{num_keys} + 1) + (key_width ? 0 : 4 * std::uint64_t{num_keys})),
      key_pos_(key_area_) {
  // BranchView::open refuses a branch without keys, so none may be written.
  if (num_keys == 0) {
    fail("num_keys > 0");
    return;
  }
  if (num_keys > kMaxPageEntries) {
    fail("num_keys <= 65535");
    return;
  }
  if (key_area_ > page_.size()) {
    fail("branch header fits the page");
    return;
  }
  page_[0] = kBranchPage;
  page_[1] = 0;
  store_u16(page_.data() + 2, static_cast<std::uint16_t>(num_keys));
  // Reserved, but covered by the checksum, so it needs a definite value as well.
  store_u32(page_.data() + 4, 0);
}

// May come before or after the appended keys, as it touches only slot 0 of each array; finish()
// insists that it happened.
void BranchWriter::set_first_child(PageId page, Checksum checksum) noexcept {
  if (failure_) return;
  checksum.encode(page_.data() + branch_checksum_offset(0));
  page.encode(page_.data() + branch_child_offset(n_, 0));
  first_child_ = true;
}

void BranchWriter::append_key_and_child(ByteView key, PageId page, Checksum checksum, std::size_t m) noexcept {
  if (failure_) return;
  // The index is passed only to be compared with the running count, so a skipped or repeated
  // separator in the caller's loop shows up as a failure.
  if (m != written_ || m >= n_) return fail("n == keys written so far");
  if (key_width_ && key.size() != *key_width_) return fail("key.len() == fixed key width");
  std::uint64_t key_end = key_pos_ + key.size();
  if (key_end > page_.size() || key_end > kMaxPageUsedLength) return fail("key fits the page");
  // Slot m + 1, because child 0 belongs to set_first_child. No bounds test is needed: the
  // constructor checked that the arrays fit, and m < n.
  checksum.encode(page_.data() + branch_checksum_offset(m + 1));
  page.encode(page_.data() + branch_child_offset(n_, m + 1));
  if (!key_width_) store_u32(page_.data() + 8 + 24 * (n_ + 1) + 4 * m, static_cast<std::uint32_t>(key_end));
  copy_bytes(page_.data() + key_pos_, key);
  key_pos_ = key_end;
  ++written_;
}

Result<void> BranchWriter::finish() const {
  if (failure_) return assertion_failed(failure_);
  if (!first_child_) return assertion_failed("first child set");
  if (written_ != n_) return assertion_failed("keys written == num_keys");
  return {};
}

// ---- Checksums ----

Result<Checksum> checksum_of_leaf(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width,
                                  std::optional<std::uint32_t> value_width) {
  // Opening the view first guarantees at least one pair, so the optionals dereferenced below hold
  // values.
  auto view = LeafView::open(page, bytes, key_width, value_width);
  if (!view) return forward_error(view);
  const std::size_t n = view->num_pairs();
  // Only the used length is hashed, so whatever follows the last value in the page does not affect
  // the checksum. For fixed-width values the end is computed here instead of by
  // value_end_offset(), which gives nothing when the end is out of bounds and so would leave no
  // offset to report.
  std::uint64_t last;
  if (!value_width) {
    last = *view->value_end_offset(n - 1);
  } else {
    // The value area starts where the last key ends.
    last = *view->key_end_offset(n - 1) + n * std::uint64_t{*value_width};
  }
  // Must precede first(), which requires a length within the view.
  if (last > bytes.size()) return beyond_end("Leaf", page, last, bytes.size());
  return xxh3_checksum(bytes.first(last));
}

Result<Checksum> checksum_of_branch(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width) {
  auto view = BranchView::open(page, bytes, key_width);
  if (!view) return forward_error(view);
  // The last key ends a branch page's used part; the child arrays all lie before it.
  std::uint64_t last = *view->key_end_offset(view->num_keys() - 1);
  if (last > bytes.size()) return beyond_end("Branch", page, last, bytes.size());
  return xxh3_checksum(bytes.first(last));
}

Result<Checksum> checksum_of_page(PageId page, ByteView bytes, const TreeFormat& format) {
  auto type = page_type(page, bytes);
  if (!type) return forward_error(type);
  if (*type == kLeafPage) return checksum_of_leaf(page, bytes, format.key_width, format.value_width);
  return checksum_of_branch(page, bytes, format.key_width);
}

namespace {

// `seen` keeps a damaged file whose branches share a page from costing exponential time.
// Reading a page checks it against its parent's record; damage found so is a mismatch.
Result<bool> check_subtree(PageStore& store, PageId page, Checksum expected, const TreeFormat& format,
                           std::size_t depth, std::unordered_set<PageId, PageIdHash>& seen) {
  // Inserting into `seen` doubles as the test for a page reached before, whether through a cycle
  // or through two parents.
  if (depth >= kMaxTreeDepth || !seen.insert(page).second) return false;
  PageCheck check(page, expected, format);
  auto ref = store.read_page(page, ReadHint::Clean, check.get());
  if (!ref) {
    // Damage is an answer to the question asked, so it becomes false; other failures, where the
    // page could not be judged, stay errors.
    if (ref.error().is<PageStoreError::Corrupted>()) return false;
    return forward_error(ref);
  }
  ByteView bytes = ref->bytes.bytes();
  if (!check.get()) {
    // A pending checksum is not checked by the read, yet is compared like any other: a
    // committed tree never holds one.
    auto sum = checksum_of_page(page, bytes, format);
    if (!sum || *sum != expected) return false;
  }
  // The type byte is known by now: either the read's check or the call above went through
  // page_type, so what is not a branch is a leaf.
  if (bytes[0] != kBranchPage) return true;
  auto view = BranchView::open(page, bytes, format.key_width);
  if (!view) return false;
  // `ref` stays in scope through the recursion because the view points into its bytes. One page is
  // therefore held for each level of the descent.
  for (std::size_t i = 0; i < view->child_count(); ++i) {
    auto ok = check_subtree(store, *view->child_page_number(i), *view->checksum_of_child(i), format, depth + 1, seen);
    // The first mismatch or error ends the walk; the remaining siblings are not read.
    if (!ok || !*ok) return ok;
  }
  return true;
}

}  // namespace

Result<bool> check_tree(PageStore& store, const std::optional<TreeRoot>& root,
                        std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width) {
  if (!root) return true;
  std::unordered_set<PageId, PageIdHash> seen;
  // The key order is a placeholder here: checksums depend only on the widths, and this walk never
  // compares keys, so it does not notice keys out of order.
  const TreeFormat format{key_width, value_width, KeyOrder::Bytes};
  return check_subtree(store, root->root, root->checksum, format, 0, seen);
}

}  // namespace nesk
