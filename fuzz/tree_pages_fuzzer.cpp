// Tree pages as a damaged file may hold them: arbitrary bytes through the leaf and branch
// views, the page checksums, the records that name trees, and whole trees read through a
// page store whose pages are the input's bytes.
//
// Input: a byte choosing the tree format, a byte naming the root page, a byte choosing the
// root page's order, then the pages, kPageSize bytes each, from page 0.
//
// Whatever the bytes, every call must return a value or an error without leaving the
// input's memory; a walk must hand out strictly rising keys that lie inside their page, a
// page visit must name each page once, and a record that decodes must encode to bytes
// that decode to the same record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/btree_iters.h"
#include "tree_store/table_tree_base.h"

namespace {

using namespace nesk;

constexpr std::uint32_t kPageSize = 256;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Reads every byte of `bytes`, so that a view reaching outside its page shows under ASan.
std::uint64_t touch(ByteView bytes) {
  std::uint64_t sum = 0;
  for (std::uint8_t b : bytes) sum = sum * 31 + b;
  return sum;
}

volatile std::uint64_t sink;

bool inside(ByteView part, ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The formats the engine's trees use: user tables of strings, the table trees, the
// freed-pages tree, and fixed widths that no table uses but a damaged descriptor may name.
const std::array<TreeFormat, 6> kFormats = {
    TreeFormat::of(codec::kString, codec::kString),
    TreeFormat::of(codec::kTableName, codec::kBytes),
    TreeFormat::of(codec::kFreedPagesKey, codec::kBytes),
    TreeFormat::of(codec::kSavepointId, codec::kSerializedSavepoint),
    TreeFormat::of(codec::kUnit, codec::kUnit),
    TreeFormat{3u, 5u, KeyOrder::Bytes},
};

// Pages are the input's bytes; region 0 only; nothing can be written. Page checks are
// skipped, so that the views meet every kind of damaged page: a tree still reads pages
// that have nothing to be checked against (uncommitted ones), and no page may make a
// view leave its memory.
class BytesStore final : public PageStore {
 public:
  explicit BytesStore(ByteView bytes) : bytes_(bytes) {}
  std::uint32_t page_size() const override { return kPageSize; }
  Result<PageRef> read_page(PageId page, ReadHint, const RangeCheck*) override {
    const std::uint64_t pages = bytes_.size() / kPageSize;
    if (page.region != 0 || page.order > 8 || page.index + (std::uint64_t{1} << page.order) > pages) {
      return unexpected(PageStoreError::corrupted("page " + page.to_string() + " outside the file"));
    }
    const std::size_t len = std::size_t{kPageSize} << page.order;
    auto copy = PageBytes::copy_of(bytes_.subspan(std::size_t{page.index} * kPageSize, len));
    if (!copy) return unexpected(IoError::out_of_memory());
    return PageRef{page, std::move(*copy)};
  }
  Result<PageMut> write_page(PageId) override { return refused(); }
  Result<PageMut> allocate(std::uint64_t, PagePriority) override { return refused(); }
  Result<void> free(PageId) override { return refused(); }
  Result<bool> release_if_uncommitted(PageId) override { return refused(); }
  bool uncommitted(PageId) const override { return false; }

 private:
  static Unexpected<PageStoreError> refused() { return unexpected(PageStoreError::assertion_failed("read-only")); }
  ByteView bytes_;
};

void check_leaf(ByteView page, const TreeFormat& f) {
  auto leaf = LeafView::open(PageId{0, 0, 0}, page, f.key_width, f.value_width);
  if (!leaf) return;
  for (std::size_t i = 0; i <= leaf->num_pairs(); ++i) {
    const auto key = leaf->key(i);
    const auto value = leaf->value(i);
    if (key && !inside(*key, page)) fault("leaf key outside its page");
    if (value && !inside(*value, page)) fault("leaf value outside its page");
    if (key) sink = touch(*key);
    if (value) sink = touch(*value);
    (void)leaf->pair_bounds(i);
    (void)leaf->key_end_offset(i);
    (void)leaf->value_end_offset(i);
  }
  (void)leaf->total_length();
  (void)leaf->bytes_of_pairs(0, leaf->num_pairs());
  const std::uint8_t probe[] = {0, 'a', 0xff};
  for (ByteView query : {ByteView(), ByteView(probe, 2), ByteView(probe + 2, 1), leaf->key(0).value_or(ByteView())}) {
    auto found = leaf->search(query, f.order);
    if (found && found->index > leaf->num_pairs()) fault("leaf search beyond its pairs");
  }
  (void)checksum_of_leaf(leaf->page(), page, f.key_width, f.value_width);
}

void check_branch(ByteView page, const TreeFormat& f) {
  auto branch = BranchView::open(PageId{0, 0, 0}, page, f.key_width);
  if (!branch) return;
  for (std::size_t i = 0; i <= branch->child_count(); ++i) {
    const auto key = branch->key(i);
    if (key && !inside(*key, page)) fault("branch key outside its page");
    if (key) sink = touch(*key);
    (void)branch->key_end_offset(i);
    (void)branch->child_page_number(i);
    (void)branch->checksum_of_child(i);
  }
  (void)branch->total_length();
  const std::uint8_t probe[] = {0, 'a', 0xff};
  for (ByteView query : {ByteView(), ByteView(probe, 2), ByteView(probe + 2, 1)}) {
    auto routed = branch->route(query, f.order);
    if (routed && routed->child >= branch->child_count()) fault("branch routed beyond its children");
  }
  (void)checksum_of_branch(branch->page(), page, f.key_width);
}

void check_records(ByteView bytes) {
  if (auto d = TableDescriptor::decode(bytes)) {
    const std::vector<std::uint8_t> again = d->encode();
    auto back = TableDescriptor::decode(again);
    if (!back || !(*back == *d)) fault("descriptor did not survive encoding");
  }
  if (auto pages = FreedPagesRecord::pages_of(bytes)) {
    if (pages->size() > FreedPagesRecord::kMaxPages && bytes.size() < 2 + 8 * pages->size()) {
      fault("freed-pages record longer than its bytes");
    }
  }
  (void)decode_type_name(bytes);
  if (bytes.size() >= FreedPagesKey::kEncodedLen) {
    if (auto key = FreedPagesKey::decode(bytes.first(FreedPagesKey::kEncodedLen))) {
      const auto again = key->encode();
      if (!(FreedPagesKey::decode(again) == key)) fault("freed-pages key did not survive encoding");
    }
  }
  if (bytes.size() >= kOptionalTreeRootLen) (void)decode_optional_tree_root(bytes.data());
}

void check_tree_reads(BytesStore& store, ByteView pages, const TreeFormat& f, PageId root_page) {
  // The root's checksum is the page's own, so that checks go past the root.
  std::optional<TreeRoot> root;
  if (auto ref = store.read_page(root_page, ReadHint::Clean, nullptr)) {
    const auto type = page_type(root_page, ref->bytes.bytes());
    auto sum = type && *type == kBranchPage
                   ? checksum_of_branch(root_page, ref->bytes.bytes(), f.key_width)
                   : checksum_of_leaf(root_page, ref->bytes.bytes(), f.key_width, f.value_width);
    root = TreeRoot{root_page, sum ? *sum : Checksum{}, pages.size()};
  } else {
    root = TreeRoot{root_page, Checksum{}, 1};
  }
  (void)check_tree(store, root, f.key_width, f.value_width);

  TreeReader reader(store, root, f, ReadHint::Clean);
  std::optional<std::vector<std::uint8_t>> first_key;
  for (WalkOrder order : {WalkOrder::Ascending, WalkOrder::Descending}) {
    const bool descending = order == WalkOrder::Descending;
    auto walk = reader.walk({}, order);
    if (!walk) continue;
    // The order is checked from leaf to leaf; within one leaf the walk trusts the page.
    std::optional<std::vector<std::uint8_t>> previous;
    std::optional<PageId> leaf;
    for (std::size_t n = 0; n < 1'000'000; ++n) {
      auto more = walk->next();
      if (!more || !*more) break;
      const ByteView page = walk->page().bytes.bytes();
      if (!inside(walk->key(), page) || !inside(walk->value(), page)) fault("walk pair outside its page");
      sink = touch(walk->key()) + touch(walk->value());
      std::vector<std::uint8_t> key(walk->key().begin(), walk->key().end());
      if (leaf && walk->page().id != *leaf) {
        const int c = compare_keys(f.order, *previous, key);
        if (descending ? c <= 0 : c >= 0) fault("walk keys did not move the walk's way from one leaf to the next");
      }
      if (!first_key && !descending) first_key = key;
      previous = std::move(key);
      leaf = walk->page().id;
    }
  }
  // A lookup and a prefix walk of the first key both ways, as findKeys walks a prefix.
  if (first_key) {
    if (auto got = reader.get(*first_key); got && *got) sink = touch((*got)->bytes());
    std::vector<std::uint8_t> from(first_key->begin(), first_key->begin() + first_key->size() / 2);
    std::vector<std::uint8_t> before = from;
    before.push_back(0xff);
    WalkBounds bounds{ByteView(from), ByteView(before)};
    for (WalkOrder order : {WalkOrder::Ascending, WalkOrder::Descending}) {
      auto walk = reader.walk(bounds, order);
      if (!walk) continue;
      for (std::size_t n = 0; n < 1'000'000; ++n) {
        auto more = walk->next();
        if (!more || !*more) break;
        if (compare_keys(f.order, walk->key(), before) >= 0) fault("bounded walk passed its end");
        if (compare_keys(f.order, walk->key(), from) < 0) fault("bounded walk passed its start");
      }
    }
  }
  std::set<PageId> seen;
  PageVisitor visitor = reader.visit_pages();
  for (std::size_t n = 0; n < 1'000'000; ++n) {
    auto page = visitor.next();
    if (!page || !*page) break;
    if (!seen.insert(**page).second) fault("page visited twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const TreeFormat& f = kFormats[data[0] % kFormats.size()];
  const PageId root_page{0, data[1], static_cast<std::uint8_t>(data[2] % 3)};
  const ByteView pages(data + 3, size - 3);

  check_leaf(pages, f);
  check_branch(pages, f);
  check_records(pages);
  BytesStore store(pages);
  check_tree_reads(store, pages, f, root_page);
  return 0;
}
