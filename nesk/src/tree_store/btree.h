// Reading a tree: point lookups and walks over the pages of one TreeRoot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// A borrowed callable that a found value is lent to, with the page buffer that holds it;
// it must outlive the call.
class ValueUse {
 public:
  template <class F>
  explicit ValueUse(F& use) noexcept
      : object_(&use),
        call_([](void* object, PageId id, const PageBytes& page, ByteView value) {
          (*static_cast<F*>(object))(id, page, value);
        }) {}
  void operator()(PageId id, const PageBytes& page, ByteView value) const { call_(object_, id, page, value); }

 private:
  void* object_;
  void (*call_)(void*, PageId, const PageBytes&, ByteView);
};

// Branch pages of committed trees that a long-lived reader keeps for itself, so that its
// lookups route through them without the read cache's shard locks. A page is kept with
// the checksum it was checked against and found only for that checksum, so it answers as
// the read cache would. Entries are only ever added, each published by one atomic store,
// so finding one takes no lock and no read-modify-write; the pages go when the table is
// dropped (for KeyValueDB: at the next write).
class HeldPages {
 public:
  HeldPages() = default;
  HeldPages(const HeldPages&) = delete;
  HeldPages& operator=(const HeldPages&) = delete;
  ~HeldPages();

  // The page's bytes when held and checked against `expected`; null otherwise.
  const PageBytes* find(PageId page, const Checksum& expected) const noexcept {
    const Slot* slots = slots_.load(std::memory_order_acquire);
    if (!slots) return nullptr;
    const std::uint64_t key = key_of(page);
    for (std::size_t i = home(key), probes = 0; probes < kMaxProbes; i = (i + 1) & (kSlots - 1), ++probes) {
      const std::uint64_t at = slots[i].key.load(std::memory_order_acquire);
      if (at == 0) return nullptr;
      if (at == key) return slots[i].checked == expected ? &slots[i].bytes : nullptr;
    }
    return nullptr;
  }
  // Counts a lookup; true once the reader has served enough of them to be worth holding
  // pages for (a reader that serves one lookup and goes pays nothing for the table),
  // which is then made. Called outside any lock of the engine.
  bool begin_lookup() noexcept;
  // Keeps a branch page checked against `checked`, while there is room; only after
  // begin_lookup said so. Called with the page lent by the read cache: short, and it
  // allocates nothing.
  void hold(PageId page, const Checksum& checked, const PageBytes& bytes) noexcept;

 private:
  static constexpr std::size_t kSlots = 2048;
  // Three quarters full at most: the upper levels of a tree of a million pairs fit.
  static constexpr std::size_t kMaxHeld = kSlots / 4 * 3;
  static constexpr std::size_t kMaxProbes = 16;
  static constexpr std::uint64_t kMaxHeldBytes = 16u << 20;
  static constexpr std::uint32_t kLookupsBeforeHolding = 4;
  static constexpr std::uint64_t kBusy = 1;  // a slot being filled; no page has this key

  struct Slot {
    std::atomic<std::uint64_t> key{0};
    Checksum checked;
    PageBytes bytes;
  };
  // Bit 58 is never set in a page number's encoding, so no key is 0 or kBusy.
  static std::uint64_t key_of(PageId page) noexcept { return page.to_u64() | (std::uint64_t{1} << 58); }
  static std::size_t home(std::uint64_t key) noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 53) & (kSlots - 1);
  }

  std::atomic<Slot*> slots_{nullptr};
  // Lookups served, counted with plain atomic loads and stores: an approximate count is
  // enough, and a read-modify-write on every lookup is what this table saves.
  std::atomic<std::uint32_t> lookups_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::uint64_t> held_bytes_{0};
};

// A read handle on one tree. Readers of committed trees pass ReadHint::Clean; a writer
// reading its own uncommitted pages passes ReadHint::None.
class TreeReader {
 public:
  TreeReader(PageStore& store, std::optional<TreeRoot> root, TreeFormat format, ReadHint hint,
             HeldPages* held = nullptr) noexcept
      : store_(&store), root_(root), format_(format), hint_(hint), held_(held) {}

  const std::optional<TreeRoot>& root() const noexcept { return root_; }
  std::uint64_t length() const noexcept { return root_ ? root_->length : 0; }

  // The value stored under `key`, or nothing. Reads no page of an empty tree.
  Result<std::optional<ValueRef>> get(ByteView key) const;
  // The value stored under `key` lent to `use`, with its page; false (and `use` not
  // called) when there is none. A reader of committed pages lends it under the read
  // cache's lock: `use` must then be short and take no lock of the engine; it may copy
  // the page's handle to keep the value.
  Result<bool> lend(ByteView key, ValueUse use) const;
  Result<RangeWalk> walk(const WalkBounds& bounds = {}, WalkOrder order = WalkOrder::Ascending) const {
    return RangeWalk::open(*store_, root_, format_, hint_, bounds, order);
  }
  PageVisitor visit_pages() const { return PageVisitor(*store_, root_, format_, hint_); }

 private:
  PageStore* store_;
  std::optional<TreeRoot> root_;
  TreeFormat format_;
  ReadHint hint_;
  HeldPages* held_;
};

}  // namespace nesk
