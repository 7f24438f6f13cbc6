// The engine's transactional page store. It owns the cached file, the in-memory file
// header and the allocators; it hands out pages for reading and writing, publishes a
// commit durably through the header's two commit slots, discards uncommitted pages, and
// offers the operations a repair after a crash needs.
//
// A durable commit puts the new roots into the secondary slot and writes the header with
// the primary bit flipped, in the same flush as the transaction's pages. The allocator
// state reaches the file only at a clean close; while a writer has the file open the
// header's recovery bit is set on disk, so a file left open is rebuilt at its next open.
//
// Locks, in the engine's one order: the state (header, allocators) before the set of
// uncommitted pages, before the cached file's own locks. No lock is held across file I/O
// except while the file grows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "error.h"
#include "tree_store/page_store/backing_store.h"
#include "tree_store/page_store/cached_file.h"
#include "tree_store/page_store/header.h"
#include "tree_store/page_store/layout.h"
#include "types.h"

namespace nesk {

class AllocatorSet;

struct PageManagerOptions {
  std::uint32_t page_size = 4096;
  // Data pages of a full region, for a new file; an existing file's header decides.
  std::uint32_t region_max_data_pages = 1u << 20;
  std::uint64_t read_cache_bytes = CachedFile::kDefaultReadCacheBytes;
  std::uint64_t write_buffer_bytes = CachedFile::kDefaultWriteBufferBytes;
};

// A page handed out for reading: shared bytes that never change under the reader.
struct PageRef {
  PageId id;
  PageBytes bytes;
  const std::uint8_t* data() const noexcept { return bytes.data(); }
  std::size_t size() const noexcept { return bytes.size(); }
};

// A page handed out for writing; dropping it returns the bytes to the write buffer.
struct PageMut {
  PageId id;
  DirtyPage page;
  std::uint8_t* data() noexcept { return page.data(); }
  std::size_t size() const noexcept { return page.size(); }
};

struct CommittedRoots {
  std::optional<TreeRoot> tables_root;
  std::optional<TreeRoot> system_tables_root;
  std::optional<TreeRoot> freed_pages_root;
  TransactionId transaction_id;
};

class PageManager {
 public:
  // Opens the file, or initializes it when it is empty or plainly an interrupted
  // initialization of ours; any other file without the magic number is refused
  // untouched. When the file needs recovery the result says so (needs_recovery) and the
  // repair operations below must run before start_writing.
  static Expected<std::unique_ptr<PageManager>, DatabaseOpenError> open_or_create(
      std::unique_ptr<BackingStore> store, const PageManagerOptions& options = {});

  // Saves the allocator state and marks the file clean, unless recovery is needed.
  // Failures are ignored: the worst outcome is a repair at the next open.
  ~PageManager();
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  bool needs_recovery() const noexcept { return needs_recovery_.load(std::memory_order_acquire); }
  // For a fault above the page store that left the allocator out of step with the trees:
  // later commits fail, close saves nothing, and the next open repairs. With a cause, the
  // later errors name it (unless an earlier fault already gave one).
  void mark_needs_recovery() noexcept { needs_recovery_.store(true, std::memory_order_release); }
  void mark_needs_recovery(const PageStoreError& cause) noexcept;
  // The error for a call that needs a healthy page manager; it carries the message of the
  // fault that first made recovery necessary.
  PageStoreError recovery_pending_error() const;
  const RepairInfo& repair_info() const noexcept { return repair_info_; }
  // For pages that the layers above can no longer account for (the records of a damaged
  // freed-pages tree): they stay allocated while the file is open, and the file keeps
  // saying that it needs repair, so that the next open rebuilds the allocator state and
  // finds them free. Writing goes on meanwhile.
  void repair_at_next_open() noexcept { repair_at_next_open_.store(true, std::memory_order_release); }
  bool repairs_at_next_open() const noexcept { return repair_at_next_open_.load(std::memory_order_acquire); }
  // Whether the page lies inside the file as it is now; for consistency checks and tests.
  bool in_file(PageId page) const;
  std::uint32_t page_size() const noexcept { return page_size_; }

  // Marks the file on disk as open for writing (its allocator state stale). Until then
  // nothing is allocated and nothing but a repair's own commit is published: a clean
  // header must never stand beside an allocator state that the commit made stale.
  Result<void> start_writing();

  // The caller says whether the page is committed (Clean: the write buffer is not
  // consulted, so a reader never waits for a commit's flush). A committed page comes with
  // the check its bytes must pass (see RangeCheck); an uncommitted one has none yet.
  Result<PageRef> read_page(PageId page, ReadHint hint, const RangeCheck* check = nullptr);
  // Lends the bytes of a committed page to `use` (see CachedFile::with_cached) when the
  // read cache holds it; otherwise reads it as read_page does and lends the result.
  template <class F>
  Result<void> with_page(PageId page, const RangeCheck* check, F&& use);
  // A page allocated since the last commit, for modification; a committed page is
  // refused as an internal fault.
  Result<PageMut> write_page(PageId page);
  // A new page of at least `bytes` bytes (rounded up to a power-of-two number of pages),
  // growing the file when no region can serve it. The page is zero unless it was cached.
  // With `caller_fills` the caller writes every one of the first `bytes` bytes itself,
  // and only the rest is zeroed.
  Result<PageMut> allocate(std::uint64_t bytes, PagePriority priority, bool caller_fills = false);
  // Returns a page to the allocator and drops it from the caches. The page holding the
  // region free index is refused (Corrupted): only a damaged record can name it.
  Result<void> free(PageId page);
  // Frees the page if it was allocated since the last commit; false (and no change) if
  // not. The free index page is refused as by free.
  Result<bool> release_if_uncommitted(PageId page);
  bool uncommitted(PageId page) const;
  // See CachedFile::note_checksum.
  void note_checksum(PageId page, const std::uint8_t* data, const Checksum& sum);
  // Drops the read cache's copy of a page; it stays readable from the file.
  void uncache(PageId page);
  // Every allocated page, region by region; for consistency checks and tests.
  std::vector<PageId> allocated_pages() const;

  // The primary slot's roots and id, read together.
  CommittedRoots committed_roots() const;
  std::optional<TreeRoot> tables_root() const { return committed_roots().tables_root; }
  std::optional<TreeRoot> system_tables_root() const { return committed_roots().system_tables_root; }
  std::optional<TreeRoot> freed_pages_root() const { return committed_roots().freed_pages_root; }
  TransactionId last_committed_id() const { return committed_roots().transaction_id; }

  // Publishes the roots as commit `id`. With `two_phase` the new slot is made durable
  // before it becomes primary. With `allow_shrink` a free tail of the file is given back.
  Result<void> commit(std::optional<TreeRoot> tables_root, std::optional<TreeRoot> system_tables_root,
                      std::optional<TreeRoot> freed_pages_root, TransactionId id, bool two_phase,
                      bool allow_shrink);
  // Frees every page allocated since the last commit.
  Result<void> discard_uncommitted();

  // ---- Repair, in this order ----
  void use_secondary_slot();
  void drop_read_cache();
  // Every page of the layout free.
  Result<void> reset_allocators();
  // Marks pages reachable from the trees as allocated. `next` yields the pages (nothing
  // when done) and may read pages meanwhile; its error ends the call. During a repair a
  // tree may hold the page the header names for the free index (finish_repair then moves
  // the index); outside one that page is the index's and is refused.
  enum class ClaimMode {
    Unique,           // a page claimed twice is an error
    AllowDuplicates,  // a page already claimed is skipped
    // Pages that freed-pages records list: duplicates skipped, and a page past the end of
    // the file (freed before the file shrank) grows the file back to hold it.
    Listed,
  };
  Result<void> claim_pages(const std::function<Result<std::optional<PageId>>()>& next, ClaimMode mode);
  // Places the free index, saves the allocator state and marks the file clean. The one
  // commit allowed before start_writing is the repair's own, without shrinking.
  Result<void> finish_repair();

 private:
  PageManager(std::unique_ptr<CachedFile> file, FileHeader header, AllocatorSet allocators,
              RepairInfo repair_info, bool needs_recovery);
  // open_or_create, which turns running out of memory into an error.
  static Expected<std::unique_ptr<PageManager>, DatabaseOpenError> open_file(std::unique_ptr<BackingStore> store,
                                                                           const PageManagerOptions& options);

  // Under the state lock: the checked byte range of a page.
  Result<ByteRange> range_of(PageId page) const;
  // The same check without the lock, against the published region counts.
  Result<ByteRange> published_range_of(PageId page) const;
  // Under the state lock, whenever the header's layout changes.
  void publish_layout() noexcept;
  // Under the state lock: whether the page overlaps the one holding the free index.
  bool overlaps_index_page(PageId page) const;
  // allocate; `uncommitted` false for the free index's own page, which no discard may
  // give back and which needs no start_writing (repair and close place it).
  Result<PageMut> allocate_page(std::uint64_t bytes, PagePriority priority, bool uncommitted,
                                bool caller_fills = false);
  Result<void> write_header(const FileHeader& header, bool swap_primary);
  // Under the state lock: grows the file so that a block of `order` fits.
  Result<void> grow(std::uint8_t order);
  // Under the state lock: grows the file to `layout`, durably before any header names it.
  Result<void> grow_to(const FileLayout& layout);
  // Under the state lock: grows the file just enough to hold `page`.
  Result<void> grow_to_hold(PageId page);
  // Under the state lock: gives back a free tail; true when the layout changed.
  Result<bool> shrink();
  // Under the state lock: returns a page to its allocator; gives the page's byte range.
  Result<ByteRange> release_locked(PageId page);
  // free and release_if_uncommitted: false when `only_uncommitted` and the page is
  // committed. A refusal changes nothing.
  Result<bool> release_page(PageId page, bool only_uncommitted);
  // A broken invariant: the file is left to be repaired at the next open.
  PageStoreError fault(std::string_view what);
  // An allocator's refusal where none can happen: passed on as it is, recovery marked.
  PageStoreError fault(PageStoreError error);
  // Runs a public operation: running out of memory in it (allocator state, set and map
  // nodes, messages) becomes an Io error of kind OutOfMemory, and when the operation
  // `changes_state`, the file is left to the repair at the next open.
  template <class F>
  auto guarded(bool changes_state, F&& body) noexcept -> decltype(body());
  void close() noexcept;

  std::unique_ptr<CachedFile> file_;
  const std::uint32_t page_size_;
  RepairInfo repair_info_;
  std::atomic<bool> needs_recovery_;
  std::atomic<bool> repair_at_next_open_{false};
  // The display text of the fault that first set needs_recovery_.
  mutable std::mutex first_fault_mutex_;
  std::string first_fault_;

  // A full region's shape never changes while the file is open; the region counts do, and
  // are published here (full regions in the high half, trailing pages in the low one)
  // so that read_page checks a page without the state lock.
  const RegionLayout full_region_;
  const std::uint8_t max_order_;
  std::atomic<std::uint64_t> published_regions_{0};

  mutable std::mutex state_mutex_;
  FileHeader header_;
  // start_writing ran: allocations and commits may follow.
  bool writing_ = false;
  // finish_repair ran and nothing has changed the allocators since it saved them.
  bool repaired_ = false;
  // Held by pointer so that the allocators stay out of this header.
  std::unique_ptr<AllocatorSet> allocators_;

  mutable std::mutex uncommitted_mutex_;
  std::unordered_set<PageId, PageIdHash> uncommitted_pages_;
};

template <class F>
Result<void> PageManager::with_page(PageId page, const RangeCheck* check, F&& use) {
  auto range = published_range_of(page);
  if (!range) return unexpected(std::move(range).error());
  if (file_->with_cached(range->offset, range->len, check, use)) return {};
  auto read = read_page(page, ReadHint::Clean, check);
  if (!read) return unexpected(std::move(read).error());
  use(static_cast<const PageBytes&>(read->bytes));
  return {};
}

}  // namespace nesk
