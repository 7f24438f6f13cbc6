// The B-tree's building blocks: the byte layouts of leaf and branch pages, read-only views
// over them, writers that fill fresh pages, page checksums, the key and value codecs, and
// the page operations a tree needs from the page store.
//
// Leaf page (type 1), n pairs:
//   0 u8 type | 1 reserved | 2 u16 n | key end offsets u32 x n (variable keys only)
//   | value end offsets u32 x n (variable values only) | keys | values
// Branch page (type 2), n keys, n + 1 children:
//   0 u8 type | 1 reserved | 2 u16 n | 4 reserved u32 | child checksums 16 x (n+1)
//   | child page numbers 8 x (n+1) | key end offsets u32 x n (variable keys only) | keys
//
// Pages come from the file, and a damaged file must never make a reader leave a page's
// memory: the views check the header against the length the page store returned and every
// offset they use against the page's bounds, and report damage as Corrupted.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tree_store/page_store/page_manager.h"
#include "types.h"

namespace nesk {

inline constexpr std::uint8_t kLeafPage = 1;
inline constexpr std::uint8_t kBranchPage = 2;

// A real tree is at most 65 levels deep (every branch has at least two children and a
// tree holds fewer than 2^64 pairs); a deeper descent can only follow a damaged page.
inline constexpr std::size_t kMaxTreeDepth = 128;

// num_pairs and num_keys are 16-bit; offsets are 32-bit.
inline constexpr std::size_t kMaxPageEntries = 65535;
inline constexpr std::uint64_t kMaxPageUsedLength = 0xffffffffull;

// Longest key, longest value, and longest pair that an insertion accepts.
inline constexpr std::uint64_t kMaxKeyOrValueLength = 3ull << 30;
inline constexpr std::uint64_t kMaxPairLength = 4026531840ull;

// ---- The page operations a tree needs ----

// A borrowed callable that a page's bytes are lent to; it must outlive the call.
class PageUse {
 public:
  template <class F>
  explicit PageUse(F& use) noexcept
      : object_(&use), call_([](void* object, const PageBytes& bytes) { (*static_cast<F*>(object))(bytes); }) {}
  void operator()(const PageBytes& bytes) const { call_(object_, bytes); }

 private:
  void* object_;
  void (*call_)(void*, const PageBytes&);
};

// The page manager serves these; tests put their own storage behind the same calls.
// A read of a committed page names the check that its bytes must pass (see PageCheck).
class PageStore {
 public:
  virtual ~PageStore() = default;
  virtual std::uint32_t page_size() const = 0;
  virtual Result<PageRef> read_page(PageId page, ReadHint hint, const RangeCheck* check) = 0;
  // Lends a committed page's bytes to `use`, where the store can without handing out a
  // reference of its own. `use` must be short and take no lock; it may copy the bytes'
  // handle to keep the page.
  virtual Result<void> with_page(PageId page, const RangeCheck* check, PageUse use) {
    auto ref = read_page(page, ReadHint::Clean, check);
    if (!ref) return forward_error(ref);
    use(ref->bytes);
    return {};
  }
  // A page allocated since the last commit, for modification.
  virtual Result<PageMut> write_page(PageId page) = 0;
  virtual Result<PageMut> allocate(std::uint64_t bytes, PagePriority priority) = 0;
  // The same for a caller that writes every one of the first `bytes` bytes itself: the
  // store need not zero them.
  virtual Result<PageMut> allocate_to_fill(std::uint64_t bytes, PagePriority priority) {
    return allocate(bytes, priority);
  }
  virtual Result<void> free(PageId page) = 0;
  virtual Result<bool> release_if_uncommitted(PageId page) = 0;
  virtual bool uncommitted(PageId page) const = 0;
  // The checksum of an uncommitted page, computed from the bytes at `data` that the store
  // handed out: a store may keep it, so that the first checked read need not hash them.
  virtual void note_checksum(PageId page, const std::uint8_t* data, const Checksum& sum) {
    (void)page, (void)data, (void)sum;
  }
  // Drops the cached copy of a committed page that the store may keep; the page stays
  // readable.
  virtual void uncache(PageId page) { (void)page; }
};

// From this size on, a committed page that a tree gives up leaves the read cache at once.
inline constexpr std::uint64_t kLargePageBytes = 1 << 20;

class PageManagerStore final : public PageStore {
 public:
  explicit PageManagerStore(PageManager& pages) noexcept : pages_(pages) {}
  std::uint32_t page_size() const override { return pages_.page_size(); }
  Result<PageRef> read_page(PageId page, ReadHint hint, const RangeCheck* check) override {
    return pages_.read_page(page, hint, check);
  }
  Result<void> with_page(PageId page, const RangeCheck* check, PageUse use) override {
    return pages_.with_page(page, check, use);
  }
  Result<PageMut> write_page(PageId page) override { return pages_.write_page(page); }
  Result<PageMut> allocate(std::uint64_t bytes, PagePriority priority) override {
    return pages_.allocate(bytes, priority);
  }
  Result<PageMut> allocate_to_fill(std::uint64_t bytes, PagePriority priority) override {
    return pages_.allocate(bytes, priority, true);
  }
  Result<void> free(PageId page) override { return pages_.free(page); }
  Result<bool> release_if_uncommitted(PageId page) override { return pages_.release_if_uncommitted(page); }
  bool uncommitted(PageId page) const override { return pages_.uncommitted(page); }
  void note_checksum(PageId page, const std::uint8_t* data, const Checksum& sum) override {
    pages_.note_checksum(page, data, sum);
  }
  void uncache(PageId page) override { pages_.uncache(page); }

 private:
  PageManager& pages_;
};

// ---- Key and value types ----

// How two encoded keys compare. Strings and table names compare their UTF-8 bytes
// (equivalent to comparing the decoded text bytewise); the numeric keys compare as
// unsigned little-endian numbers.
enum class KeyOrder : std::uint8_t {
  Bytes,
  Unit,     // the empty key "()": every key equal
  U64,      // one unsigned 64-bit number
  U64Pair,  // two unsigned 64-bit numbers, the first deciding
};

// <0, 0 or >0. A numeric key of the wrong length (only a damaged page has one) compares
// bytewise, so an order exists for every input.
inline int compare_keys(KeyOrder order, ByteView a, ByteView b) noexcept;

struct TypeCodec {
  std::optional<std::uint32_t> fixed_width;
  std::uint32_t alignment = 1;
  TypeClassification classification = TypeClassification::Internal;
  std::string_view name;  // empty for types that are never named in a descriptor
  KeyOrder order = KeyOrder::Bytes;

  TypeName type_name() const { return TypeName{classification, std::string(name)}; }
};

namespace codec {
inline constexpr TypeCodec kString{std::nullopt, 1, TypeClassification::Internal, "String", KeyOrder::Bytes};
inline constexpr TypeCodec kTableName{std::nullopt, 1, TypeClassification::Internal, "", KeyOrder::Bytes};
inline constexpr TypeCodec kUnit{0u, 1, TypeClassification::Internal, "()", KeyOrder::Unit};
inline constexpr TypeCodec kSavepointId{8u, 1, TypeClassification::Internal, "nesk::SavepointId", KeyOrder::U64};
inline constexpr TypeCodec kSerializedSavepoint{std::nullopt, 1, TypeClassification::Internal,
                                                "nesk::SerializedSavepoint", KeyOrder::Bytes};
// Raw bytes: table descriptors, freed-pages records.
inline constexpr TypeCodec kBytes{std::nullopt, 1, TypeClassification::Internal, "", KeyOrder::Bytes};
// Key of the freed-pages tree: transaction id, then sequence number.
inline constexpr TypeCodec kFreedPagesKey{16u, 1, TypeClassification::Internal, "", KeyOrder::U64Pair};
}  // namespace codec

struct FreedPagesKey {
  static constexpr std::size_t kEncodedLen = 16;
  TransactionId transaction_id;
  std::uint64_t sequence = 0;

  std::array<std::uint8_t, kEncodedLen> encode() const noexcept;
  static std::optional<FreedPagesKey> decode(ByteView bytes) noexcept;
  friend constexpr auto operator<=>(const FreedPagesKey&, const FreedPagesKey&) = default;
};

// TypeName on disk: classification byte (1 Internal, 2 UserDefined), then the name's bytes.
std::vector<std::uint8_t> encode_type_name(const TypeName& type);
// Corrupted for an unknown classification byte, an empty record or a name that is not UTF-8;
// the texts name the table descriptor, the one record that holds type names.
Result<TypeName> decode_type_name(ByteView bytes);

// An optional TreeRoot inside a record: a presence byte (1 or 0), then 32 bytes (zero
// when absent). Any presence byte but 0 reads as present.
inline constexpr std::size_t kOptionalTreeRootLen = 1 + TreeRoot::kEncodedLen;
void encode_optional_tree_root(const std::optional<TreeRoot>& root, std::uint8_t* out) noexcept;
std::optional<TreeRoot> decode_optional_tree_root(const std::uint8_t* in) noexcept;

bool is_utf8(ByteView bytes) noexcept;
// A stored String as text; Corrupted (naming the page) when it is not UTF-8.
Result<std::string> decode_string(ByteView bytes, PageId page);

// What a tree's pages depend on: the two fixed widths and the key order.
struct TreeFormat {
  std::optional<std::uint32_t> key_width;
  std::optional<std::uint32_t> value_width;
  KeyOrder order = KeyOrder::Bytes;

  static constexpr TreeFormat of(const TypeCodec& key, const TypeCodec& value) noexcept {
    return TreeFormat{key.fixed_width, value.fixed_width, key.order};
  }
};

// The check a committed page of a tree passes when it is read: its bytes hash to the
// checksum that its parent (or the tree's root record) holds for it, so that a damaged
// page is reported, never searched, walked or built upon. A page whose recorded checksum
// is still pending is uncommitted: this process wrote it, and it has nothing to be
// checked against yet.
class PageCheck {
 public:
  PageCheck(PageId page, const Checksum& expected, const TreeFormat& format) noexcept
      : page_(page), format_(format), check_{expected, &PageCheck::verify, this},
        active_(expected == kPendingChecksum ? nullptr : &check_) {}
  // The check refers to this object.
  PageCheck(const PageCheck&) = delete;
  PageCheck& operator=(const PageCheck&) = delete;

  const RangeCheck* get() const noexcept { return active_; }
  // The same check for the next page of a descent.
  void renew(PageId page, const Checksum& expected) noexcept {
    page_ = page;
    check_.expected = expected;
    active_ = expected == kPendingChecksum ? nullptr : &check_;
  }

 private:
  static Result<void> verify(const void* context, ByteView bytes);

  PageId page_;
  TreeFormat format_;
  RangeCheck check_;
  const RangeCheck* active_;
};

// The page of a tree at `page`, checked against `expected` and with its type byte checked.
Result<PageRef> read_tree_page(PageStore& store, PageId page, const Checksum& expected, const TreeFormat& format,
                               ReadHint hint);
// Corrupted: a descent that goes deeper than any real tree.
Unexpected<PageStoreError> too_deep(PageId page);

// ---- Views ----

struct PairBounds {
  std::uint32_t key_start = 0;
  std::uint32_t key_end = 0;
  std::uint32_t value_start = 0;
  std::uint32_t value_end = 0;
};

struct SearchResult {
  std::size_t index = 0;
  bool found = false;
};

struct RouteResult {
  std::size_t child = 0;
  PageId page;
  Checksum checksum;  // the child's, as the branch records it
};

// Corrupted: "Page r0.3/0 corrupted. ..." for a page whose type byte is unknown.
Result<std::uint8_t> page_type(PageId page, ByteView bytes);

// A leaf page, read in place. Accessors give nothing for an index past the last pair or
// for an entry whose offsets are damaged; `damaged` makes the error for the latter.
class LeafView {
 public:
  static Result<LeafView> open(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width,
                               std::optional<std::uint32_t> value_width);

  PageId page() const noexcept { return page_; }
  ByteView bytes() const noexcept { return ByteView(data_, len_); }
  std::size_t num_pairs() const noexcept { return n_; }
  std::optional<std::uint32_t> key_width() const noexcept { return key_width_; }
  std::optional<std::uint32_t> value_width() const noexcept { return value_width_; }

  std::optional<ByteView> key(std::size_t i) const noexcept;
  std::optional<ByteView> value(std::size_t i) const noexcept;
  std::optional<PairBounds> pair_bounds(std::size_t i) const noexcept;
  std::optional<std::uint32_t> key_end_offset(std::size_t i) const noexcept;
  std::optional<std::uint32_t> value_end_offset(std::size_t i) const noexcept;
  // End of the last value; nothing when it lies beyond the page's memory.
  std::optional<std::uint64_t> total_length() const noexcept;
  // Key and value bytes of pairs start..end-1 (not their offset entries).
  std::optional<std::uint64_t> bytes_of_pairs(std::size_t start, std::size_t end) const noexcept;

  Result<SearchResult> search(ByteView query, KeyOrder order) const;

  Unexpected<PageStoreError> damaged(std::string_view what) const;
  Unexpected<PageStoreError> damaged_entry(std::size_t i) const;

 private:
  LeafView() = default;
  std::optional<std::uint32_t> key_start(std::size_t i) const noexcept;
  std::optional<std::uint32_t> value_area_start() const noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  PageId page_;
  std::size_t n_ = 0;
  std::optional<std::uint32_t> key_width_;
  std::optional<std::uint32_t> value_width_;
  std::uint32_t key_area_ = 0;  // K: where the first key starts
  std::uint32_t value_area_ = 0;
  bool value_area_ok_ = false;
};

class BranchView {
 public:
  static Result<BranchView> open(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width);

  PageId page() const noexcept { return page_; }
  ByteView bytes() const noexcept { return ByteView(data_, len_); }
  std::size_t num_keys() const noexcept { return n_; }
  std::size_t child_count() const noexcept { return n_ + 1; }

  std::optional<ByteView> key(std::size_t i) const noexcept;
  std::optional<std::uint32_t> key_end_offset(std::size_t i) const noexcept;
  std::optional<PageId> child_page_number(std::size_t i) const noexcept;
  std::optional<Checksum> checksum_of_child(std::size_t i) const noexcept;
  std::optional<std::uint64_t> total_length() const noexcept;

  // The first child whose separator is not less than the query, or the last child.
  Result<RouteResult> route(ByteView query, KeyOrder order) const;

  Unexpected<PageStoreError> damaged(std::string_view what) const;
  Unexpected<PageStoreError> damaged_entry(std::size_t i) const;

 private:
  BranchView() = default;
  std::optional<std::uint32_t> key_start(std::size_t i) const noexcept;

  const std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  PageId page_;
  std::size_t n_ = 0;
  std::optional<std::uint32_t> key_width_;
  std::uint32_t key_area_ = 0;
};

// Offsets of the branch arrays, shared by the view, the writer and in-place edits.
constexpr std::size_t branch_checksum_offset(std::size_t i) noexcept { return 8 + 16 * i; }
constexpr std::size_t branch_child_offset(std::size_t num_keys, std::size_t i) noexcept {
  return 8 + 16 * (num_keys + 1) + 8 * i;
}

// ---- Writers ----

// Used length of a leaf or a branch with the given entries: what is allocated for it.
std::uint64_t leaf_required_bytes(std::uint64_t num_pairs, std::uint64_t key_bytes, std::uint64_t value_bytes,
                                  std::optional<std::uint32_t> key_width,
                                  std::optional<std::uint32_t> value_width) noexcept;
std::uint64_t branch_required_bytes(std::uint64_t num_keys, std::uint64_t key_bytes,
                                    std::optional<std::uint32_t> key_width) noexcept;

// Fills a fresh leaf page. A broken precondition stops further writes and is reported by
// finish() as an internal fault; nothing is ever written outside the page.
class LeafWriter {
 public:
  LeafWriter(MutableByteView page, std::size_t num_pairs, std::uint64_t provisioned_key_bytes,
             std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width) noexcept;
  void write_pair(ByteView key, ByteView value) noexcept;
  Result<void> finish() const;

 private:
  void fail(const char* what) noexcept {
    if (!failure_) failure_ = what;
  }

  MutableByteView page_;
  std::size_t n_;
  std::uint64_t provisioned_key_bytes_;
  std::optional<std::uint32_t> key_width_;
  std::optional<std::uint32_t> value_width_;
  std::uint64_t key_area_;
  std::size_t written_ = 0;
  std::uint64_t key_pos_;
  std::uint64_t value_pos_;
  const char* failure_ = nullptr;
};

class BranchWriter {
 public:
  BranchWriter(MutableByteView page, std::size_t num_keys, std::optional<std::uint32_t> key_width) noexcept;
  void set_first_child(PageId page, Checksum checksum) noexcept;
  // Separator key m and child m + 1; m must be the number of keys written so far.
  void append_key_and_child(ByteView key, PageId page, Checksum checksum, std::size_t m) noexcept;
  Result<void> finish() const;

 private:
  void fail(const char* what) noexcept {
    if (!failure_) failure_ = what;
  }

  MutableByteView page_;
  std::size_t n_;
  std::optional<std::uint32_t> key_width_;
  std::uint64_t key_area_;
  std::uint64_t key_pos_;
  std::size_t written_ = 0;
  bool first_child_ = false;
  const char* failure_ = nullptr;
};

// ---- Checksums ----

// XXH3-128 over bytes 0 .. used length. Corrupted when the last offset lies beyond the
// page: "Leaf page {page} corrupted. Last offset {offset} beyond end of data {length}".
Result<Checksum> checksum_of_leaf(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width,
                                  std::optional<std::uint32_t> value_width);
Result<Checksum> checksum_of_branch(PageId page, ByteView bytes, std::optional<std::uint32_t> key_width);
// Either of the two, as the type byte says (Corrupted for an unknown type).
Result<Checksum> checksum_of_page(PageId page, ByteView bytes, const TreeFormat& format);

// True when every reachable page matches the checksum its parent (or the root) holds for
// it. A damaged page, or a page reached twice, is a mismatch; a page that cannot be read
// is an error, except that a page number outside the file (damage again) is a mismatch.
// An absent root verifies.
Result<bool> check_tree(PageStore& store, const std::optional<TreeRoot>& root,
                        std::optional<std::uint32_t> key_width, std::optional<std::uint32_t> value_width);


// ---- Hot accessors, inline: every search step goes through them ----

namespace detail {

// Eight bytes as a big-endian number: such numbers compare as the bytes do.
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline int compare_bytes(ByteView a, ByteView b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  const std::uint8_t* p = a.data();
  const std::uint8_t* q = b.data();
  // Keys are mostly short: 8 to 32 common bytes are compared word by word without a
  // call; the last word may overlap the one before, whose bytes are equal by then.
  if (common >= 8 && common <= 32) {
    std::size_t i = 0;
    for (;; i += 8) {
      if (i + 8 > common) i = common - 8;
      std::uint64_t x = load_be64(p + i);
      std::uint64_t y = load_be64(q + i);
      if (x != y) return x < y ? -1 : 1;
      if (i + 8 == common) break;
    }
  } else if (common != 0) {
    int c = std::memcmp(p, q, common);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

inline int compare_u64(std::uint64_t a, std::uint64_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace detail

inline int compare_keys(KeyOrder order, ByteView a, ByteView b) noexcept {
  switch (order) {
    case KeyOrder::Bytes: break;
    case KeyOrder::Unit: return 0;
    case KeyOrder::U64:
      if (a.size() == 8 && b.size() == 8) return detail::compare_u64(load_u64(a.data()), load_u64(b.data()));
      break;
    case KeyOrder::U64Pair:
      if (a.size() == 16 && b.size() == 16) {
        int c = detail::compare_u64(load_u64(a.data()), load_u64(b.data()));
        return c != 0 ? c : detail::compare_u64(load_u64(a.data() + 8), load_u64(b.data() + 8));
      }
      break;
  }
  return detail::compare_bytes(a, b);
}

inline std::optional<std::uint32_t> LeafView::key_end_offset(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  if (key_width_) return static_cast<std::uint32_t>(key_area_ + (i + 1) * *key_width_);
  return load_u32(data_ + 4 + 4 * i);
}

inline std::optional<ByteView> LeafView::key(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  if (key_width_) return ByteView(data_ + key_area_ + i * *key_width_, *key_width_);
  std::uint32_t start = i == 0 ? key_area_ : load_u32(data_ + 4 + 4 * (i - 1));
  std::uint32_t end = load_u32(data_ + 4 + 4 * i);
  if (start < key_area_ || end < start || end > len_) return std::nullopt;
  return ByteView(data_ + start, end - start);
}

inline std::optional<std::uint32_t> BranchView::key_end_offset(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  if (key_width_) return static_cast<std::uint32_t>(key_area_ + (i + 1) * *key_width_);
  return load_u32(data_ + 8 + 24 * (n_ + 1) + 4 * i);
}

inline std::optional<std::uint32_t> BranchView::key_start(std::size_t i) const noexcept {
  if (i == 0) return key_area_;
  return key_end_offset(i - 1);
}

inline std::optional<ByteView> BranchView::key(std::size_t i) const noexcept {
  if (i >= n_) return std::nullopt;
  if (key_width_) return ByteView(data_ + key_area_ + i * *key_width_, *key_width_);
  std::uint32_t start = *key_start(i);
  std::uint32_t end = *key_end_offset(i);
  if (start < key_area_ || end < start || end > len_) return std::nullopt;
  return ByteView(data_ + start, end - start);
}

inline std::optional<std::uint32_t> LeafView::value_area_start() const noexcept {
  if (!value_area_ok_) return std::nullopt;
  return value_area_;
}

inline std::optional<PairBounds> LeafView::pair_bounds(std::size_t i) const noexcept {
  auto k = key(i);
  if (!k) return std::nullopt;
  auto area = value_area_start();
  if (!area) return std::nullopt;
  PairBounds b;
  b.key_start = static_cast<std::uint32_t>(k->data() - data_);
  b.key_end = static_cast<std::uint32_t>(b.key_start + k->size());
  if (value_width_) {
    std::uint64_t start = *area + i * std::uint64_t{*value_width_};
    std::uint64_t end = start + *value_width_;
    if (end > len_) return std::nullopt;
    b.value_start = static_cast<std::uint32_t>(start);
    b.value_end = static_cast<std::uint32_t>(end);
    return b;
  }
  const std::uint8_t* ends = data_ + 4 + (key_width_ ? 0 : 4 * n_);
  std::uint32_t start = i == 0 ? *area : load_u32(ends + 4 * (i - 1));
  std::uint32_t end = load_u32(ends + 4 * i);
  if (start < *area || end < start || end > len_) return std::nullopt;
  b.value_start = start;
  b.value_end = end;
  return b;
}
}  // namespace nesk
