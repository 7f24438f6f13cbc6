// The page manager: creating and opening the file, page allocation, reads and writes through
// the cached file, the durable commit, the clean close that saves the allocator state, and
// the steps of a repair.
#include "tree_store/page_store/page_manager.h"

#include <algorithm>
#include <bit>
#include <new>
#include <stdexcept>
#include <string>

#include "tree_store/page_store/region.h"

namespace nesk {

namespace {

constexpr std::uint64_t kInitialUsableBytes = 1048576;

std::uint64_t round_up(std::uint64_t value, std::uint64_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// The order of a block of at least `pages` pages.
std::uint8_t order_for_pages(std::uint64_t pages) {
  if (pages <= 1) return 0;
  return static_cast<std::uint8_t>(std::bit_width(pages - 1));
}

Result<FileLayout> initial_layout(const PageManagerOptions& options) {
  std::uint64_t index_len = region_free_index_serialized_len(RegionFreeIndex::kDefaultCapacity,
                                                             RegionFreeIndex::kNumOrders);
  return FileLayout::for_usable_bytes(kInitialUsableBytes + round_up(index_len, options.page_size),
                                      options.region_max_data_pages, options.page_size);
}

// What a new file starts with: its layout, its allocators (the region free index already
// placed in region 0) and its header.
struct NewFile {
  FileLayout layout;
  AllocatorSet allocators;
  FileHeader header;
};

Result<NewFile> plan_new_file(const PageManagerOptions& options) {
  auto layout = initial_layout(options);
  if (!layout) return unexpected(std::move(layout).error());
  auto allocators = AllocatorSet::create(*layout);
  if (!allocators) return unexpected(std::move(allocators).error());
  std::uint64_t index_len = allocators->free_index().serialized_len();
  std::uint8_t index_order = order_for_pages((index_len + options.page_size - 1) / options.page_size);
  auto index = allocators->region_allocator(0).allocate_block(index_order);
  if (!index) return assertion_failed("no room for the region free index");
  FileHeader header(*layout, TransactionId{0}, PageId{0, *index, index_order});
  return NewFile{*layout, std::move(*allocators), header};
}

// The bytes of a new file once its initialization has finished.
Result<std::vector<std::uint8_t>> new_file_image(const NewFile& fresh) {
  std::vector<std::uint8_t> image(fresh.layout.len(), 0);
  const auto header = fresh.header.encode(true, false);
  std::copy(header.begin(), header.end(), image.begin());
  NESK_TRY(fresh.allocators.write_state(
      fresh.header.region_index_page, fresh.layout,
      [&](std::uint64_t offset, std::uint64_t len, const std::function<void(MutableByteView)>& change) -> Result<void> {
        if (offset > image.size() || len > image.size() - offset) return assertion_failed("new file state outside the file");
        change(MutableByteView(image.data() + offset, len));
        return {};
      }));
  return image;
}

// Whether a file without the magic number is ours to initialize: empty, or what an
// interrupted initialization leaves. Each of its writes landed whole, torn or not at all
// on a file of zeros, so such a file is no longer than a new one and each of its bytes is
// zero or the byte a new file has there. A real database whose first bytes were zeroed
// differs from that in its data and allocator state.
Result<bool> is_interrupted_initialization(CachedFile& file, std::uint64_t file_len, const NewFile& fresh) {
  if (file_len == 0) return true;
  if (file_len > fresh.layout.len()) return false;
  auto bytes = file.read_uncached(0, file_len);
  if (!bytes) return unexpected(std::move(bytes).error());
  auto image = new_file_image(fresh);
  if (!image) return unexpected(std::move(image).error());
  const std::uint8_t* have = bytes->data();
  for (std::uint64_t i = 0; i < file_len; ++i) {
    if (have[i] != 0 && have[i] != (*image)[i]) return false;
  }
  return true;
}

// Takes the header range out of the write path and fills it; the bytes reach the file at
// the next flush.
Result<void> put_header(CachedFile& file, const FileHeader& header, bool include_magic, bool swap_primary) {
  auto page = file.write(0, kFileHeaderLen, true, PagePriority::High);
  if (!page) return unexpected(std::move(page).error());
  auto bytes = header.encode(include_magic, swap_primary);
  std::copy(bytes.begin(), bytes.end(), page->data());
  return {};
}

}  // namespace

// ---- Opening ----

Expected<std::unique_ptr<PageManager>, DatabaseOpenError> PageManager::open_or_create(
    std::unique_ptr<BackingStore> store, const PageManagerOptions& options) {
  try {
    return open_file(std::move(store), options);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return unexpected(DatabaseOpenError(PageStoreError(IoError::out_of_memory())));
}

Expected<std::unique_ptr<PageManager>, DatabaseOpenError> PageManager::open_file(
    std::unique_ptr<BackingStore> store, const PageManagerOptions& options) {
  if (!is_valid_page_size(options.page_size) || options.region_max_data_pages < 1 ||
      options.region_max_data_pages > kMaxRegionDataPages) {
    return unexpected(DatabaseOpenError(PageStoreError::corrupted("invalid page manager options")));
  }
  auto file = std::make_unique<CachedFile>(std::move(store), options.page_size, options.read_cache_bytes,
                                           options.write_buffer_bytes);
  auto fail = [](PageStoreError e) { return unexpected(DatabaseOpenError(std::move(e))); };

  // The file's length and its first bytes, up to a header's worth.
  std::uint64_t file_len = 0;
  PageBytes head;
  auto read_head = [&]() -> Result<void> {
    auto len = file->raw_file_len();
    if (!len) return unexpected(std::move(len).error());
    file_len = *len;
    head = PageBytes();
    if (file_len == 0) return {};
    auto read = file->read_uncached(0, std::min<std::uint64_t>(file_len, kFileHeaderLen));
    if (!read) return unexpected(std::move(read).error());
    head = std::move(*read);
    return {};
  };
  auto first = read_head();
  if (!first) return fail(std::move(first).error());

  if (!has_magic_number(head.bytes())) {
    auto fresh = plan_new_file(options);
    if (!fresh) return fail(std::move(fresh).error());
    const FileLayout& layout = fresh->layout;
    const FileHeader& header = fresh->header;
    auto ours = is_interrupted_initialization(*file, file_len, *fresh);
    if (!ours) return fail(std::move(ours).error());
    if (!*ours) return fail(PageStoreError::corrupted("not a database file"));
    // Initialize: the header without the magic number first, the magic number last, so
    // an interrupted initialization leaves a file that the next open starts again.
    if (file_len < layout.len()) {
      auto resized = file->resize(layout.len());
      if (!resized) return fail(std::move(resized).error());
    }
    auto steps = [&]() -> Result<void> {
      NESK_TRY(put_header(*file, header, false, false));
      NESK_TRY(fresh->allocators.save(header.region_index_page, layout, *file));
      NESK_TRY(file->flush());
      NESK_TRY(put_header(*file, header, true, false));
      NESK_TRY(file->flush());
      // Once per new file, so that a power loss cannot take the whole file away.
      return file->sync_directory();
    };
    auto initialized = steps();
    if (initialized) initialized = read_head();
    if (!initialized) return fail(std::move(initialized).error());
  }

  // A file too short for its header is damaged, not unreadable: decode says so.
  auto decoded = FileHeader::decode(head.bytes());
  if (!decoded) return unexpected(std::move(decoded).error());
  FileHeader header = decoded->header;
  RepairInfo repair_info = decoded->repair_info;
  auto valid = header.validate_format(options.page_size);
  if (!valid) return fail(std::move(valid).error());

  // Region counts or an index page that make no sense (a torn header write) are
  // recovered from the file length like any other length mismatch.
  bool layout_valid = header.validate_layout().has_value();
  // Every commit goes to the slot with the higher id, so on a clean file the primary one
  // holds it; an intact secondary slot with a higher id means a damaged primary bit.
  bool newer_secondary =
      !repair_info.secondary_damaged && header.secondary_slot().transaction_id > header.primary_slot().transaction_id;
  bool recovery = !layout_valid || header.recovery_required || repair_info.primary_damaged || newer_secondary ||
                  header.layout().len() != file_len;

  std::optional<AllocatorSet> allocators;
  std::optional<FileLayout> layout;
  if (!recovery) {
    layout = header.layout();
    auto loaded = AllocatorSet::load(*layout, header.region_index_page, *file);
    if (loaded) {
      allocators.emplace(std::move(*loaded));
    } else if (loaded.error().is<PageStoreError::Corrupted>()) {
      recovery = true;  // a damaged allocator state is rebuilt like after a crash
    } else {
      return fail(std::move(loaded).error());
    }
  }

  if (recovery) {
    // Marked before the header is written, so the disk keeps saying "repair me" until
    // the repair has finished.
    header.recovery_required = true;
    auto recomputed = FileLayout::from_file_length(file_len, header.header_pages,
                                                   header.region_max_data_pages, header.page_size);
    if (!recomputed) return fail(std::move(recomputed).error());
    auto set = header.set_layout(*recomputed);
    if (!set) return fail(std::move(set).error());
    auto chosen = header.choose_primary_for_repair(repair_info);
    if (!chosen) return fail(std::move(chosen).error());
    // The repair must never trust a slot whose checksum failed: keep the marks in the
    // terms of the slot that is primary now.
    if (header.primary != decoded->header.primary) std::swap(repair_info.primary_damaged, repair_info.secondary_damaged);
    auto write_and_flush = [&]() -> Result<void> {
      NESK_TRY(put_header(*file, header, true, false));
      NESK_TRY(file->flush());
      // A tail too short to hold a page is not part of the layout: cut it off, so that
      // layout and length agree.
      if (recomputed->len() != file_len) NESK_TRY(file->resize(recomputed->len()));
      return {};
    };
    auto written = write_and_flush();
    if (!written) return fail(std::move(written).error());
    layout = *recomputed;
    auto fresh = AllocatorSet::create(*layout);
    if (!fresh) return fail(std::move(fresh).error());
    allocators.emplace(std::move(*fresh));
  }

  auto final_len = file->raw_file_len();
  if (!final_len) return fail(std::move(final_len).error());
  if (*final_len != layout->len()) {
    return fail(PageStoreError::corrupted("file length " + std::to_string(*final_len) +
                                          " does not match its layout of " + std::to_string(layout->len())));
  }
  return std::unique_ptr<PageManager>(
      new PageManager(std::move(file), header, std::move(*allocators), repair_info, recovery));
}

PageManager::PageManager(std::unique_ptr<CachedFile> file, FileHeader header, AllocatorSet allocators,
                         RepairInfo repair_info, bool needs_recovery)
    : file_(std::move(file)),
      page_size_(header.page_size),
      repair_info_(repair_info),
      needs_recovery_(needs_recovery),
      full_region_(header.layout().full_region_layout()),
      max_order_(region_allocator_max_order(full_region_.num_pages)),
      header_(std::move(header)),
      allocators_(std::make_unique<AllocatorSet>(std::move(allocators))) {
  publish_layout();
}

PageManager::~PageManager() { close(); }

// ---- Helpers ----

PageStoreError PageManager::fault(std::string_view what) {
  return fault(PageStoreError::assertion_failed(what));
}

PageStoreError PageManager::fault(PageStoreError error) {
  mark_needs_recovery(error);
  return error;
}

void PageManager::mark_needs_recovery(const PageStoreError& cause) noexcept {
  try {
    std::lock_guard lock(first_fault_mutex_);
    if (first_fault_.empty() && !needs_recovery()) {
      const auto* damage = cause.get_if<PageStoreError::Corrupted>();
      first_fault_ = damage ? damage->message : cause.display();
    }
  } catch (...) {
    // Without memory for the message the flag still goes up.
  }
  mark_needs_recovery();
}

PageStoreError PageManager::recovery_pending_error() const {
  if (file_->io_failed()) return PageStoreError::PreviousIo{};
  std::string message = "the database needs recovery; close and re-open it";
  std::lock_guard lock(first_fault_mutex_);
  if (!first_fault_.empty()) message += " (after: " + first_fault_ + ")";
  return PageStoreError::corrupted(std::move(message));
}

namespace {

template <class R>
R out_of_memory() {
  return unexpected(PageStoreError(IoError::out_of_memory()));
}

}  // namespace

template <class F>
auto PageManager::guarded(bool changes_state, F&& body) noexcept -> decltype(body()) {
  using R = decltype(body());
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Unwinding has given the memory back, so the error can be built.
  if (changes_state) mark_needs_recovery(IoError::out_of_memory());
  return out_of_memory<R>();
}

Result<ByteRange> PageManager::range_of(PageId page) const { return header_.layout().page_range(page); }

void PageManager::publish_layout() noexcept {
  published_regions_.store((std::uint64_t{header_.num_full_regions} << 32) | header_.trailing_pages,
                           std::memory_order_release);
}

Result<ByteRange> PageManager::published_range_of(PageId page) const {
  // A reader only names committed pages, which lie inside every layout published since
  // their commit: growth publishes before it hands out a page, and shrinking drops only
  // free pages.
  const std::uint64_t regions = published_regions_.load(std::memory_order_acquire);
  const auto num_full = static_cast<std::uint32_t>(regions >> 32);
  const auto trailing_pages = static_cast<std::uint32_t>(regions);
  // FileLayout::contains, without building the layout: every page read passes here.
  const std::uint32_t region_pages =
      page.region < num_full ? full_region_.num_pages : (page.region == num_full ? trailing_pages : 0);
  if (page.order <= max_order_ && ((std::uint64_t{page.index} + 1) << page.order) <= region_pages) {
    return page_byte_range(page, full_region_.page_size, full_region_.len(), full_region_.data_section_offset());
  }
  // Outside the file: the layout builds the error.
  std::optional<RegionLayout> trailing;
  if (trailing_pages) trailing = RegionLayout{trailing_pages, full_region_.header_pages, full_region_.page_size};
  return FileLayout(full_region_, num_full, trailing).page_range(page);
}

Result<void> PageManager::write_header(const FileHeader& header, bool swap_primary) {
  return put_header(*file_, header, true, swap_primary);
}

// ---- Writing ----

Result<void> PageManager::start_writing() {
  return guarded(true, [&]() -> Result<void> {
    if (needs_recovery()) return unexpected(recovery_pending_error());
    FileHeader header;
    {
      std::lock_guard lock(state_mutex_);
      if (header_.recovery_required) return unexpected(fault("start_writing on a file marked for recovery"));
      header_.recovery_required = true;
      header = header_;
    }
    auto written = write_header(header, false);
    if (written) written = file_->flush();
    if (!written) {
      mark_needs_recovery(written.error());
      return written;
    }
    std::lock_guard lock(state_mutex_);
    writing_ = true;
    return {};
  });
}

Result<PageRef> PageManager::read_page(PageId page, ReadHint hint, const RangeCheck* check) {
  return guarded(false, [&]() -> Result<PageRef> {
    auto range = published_range_of(page);
    if (!range) return unexpected(std::move(range).error());
    auto bytes = file_->read(range->offset, range->len, hint, check);
    if (!bytes) return unexpected(std::move(bytes).error());
    return PageRef{page, std::move(*bytes)};
  });
}

Result<PageMut> PageManager::write_page(PageId page) {
  return guarded(true, [&]() -> Result<PageMut> {
    ByteRange range;
    {
      std::lock_guard lock(state_mutex_);
      auto r = range_of(page);
      if (!r) return unexpected(std::move(r).error());
      range = *r;
    }
    // Committed pages are never modified in place: that is what makes a commit atomic.
    if (!uncommitted(page)) return unexpected(fault("write to committed page " + page.to_string()));
    // The priority follows the page's kind, which its bytes tell.
    auto dirty = file_->write(range.offset, range.len, false, std::nullopt);
    if (!dirty) return unexpected(std::move(dirty).error());
    return PageMut{page, std::move(*dirty)};
  });
}

Result<PageMut> PageManager::allocate(std::uint64_t bytes, PagePriority priority, bool caller_fills) {
  return guarded(true, [&]() -> Result<PageMut> {
    return allocate_page(bytes, priority, true, caller_fills);
  });
}

Result<PageMut> PageManager::allocate_page(std::uint64_t bytes, PagePriority priority, bool uncommitted,
                                           bool caller_fills) {
  std::uint64_t pages = bytes == 0 ? 1 : bytes / page_size_ + (bytes % page_size_ != 0);
  std::uint8_t order = order_for_pages(pages);
  // Refused before the file grows for it: no growth would make room.
  if (order > region_allocator_max_order(full_region_.num_pages)) {
    return unexpected(PageStoreError(PageStoreError::ValueTooLarge{bytes}));
  }
  PageId page;
  ByteRange range;
  {
    std::lock_guard lock(state_mutex_);
    if (uncommitted && !writing_) return corrupted("allocation before the database was opened for writing");
    auto found = allocators_->allocate(order);
    if (!found) return unexpected(fault(std::move(found.error())));
    if (!*found) {
      NESK_TRY(grow(order));
      found = allocators_->allocate(order);
      if (!found || !*found) return unexpected(fault("allocation failed after the file grew"));
    }
    page = **found;
    repaired_ = false;
    auto r = range_of(page);
    if (!r) return unexpected(fault("allocated page " + page.to_string() + " lies outside the file"));
    range = *r;
    if (uncommitted) {
      std::lock_guard uncommitted_lock(uncommitted_mutex_);
      uncommitted_pages_.insert(page);
    }
  }
  auto dirty = file_->write(range.offset, range.len, true, priority, caller_fills ? bytes : 0);
  if (!dirty) return unexpected(std::move(dirty).error());
  return PageMut{page, std::move(*dirty)};
}

Result<void> PageManager::grow(std::uint8_t order) {
  FileLayout layout = header_.layout();
  const std::uint64_t region_capacity = layout.full_region_layout().usable_bytes();
  const std::uint64_t block = std::uint64_t{page_size_} << order;
  const std::uint64_t trailing = layout.trailing_region() ? layout.trailing_region()->usable_bytes() : 0;
  const std::uint64_t full = layout.num_full_regions();
  std::uint64_t desired;
  if (full > 0) {
    desired = (!layout.trailing_region() || 2 * block < region_capacity - trailing) ? region_capacity * (full + 1)
                                                                                  : region_capacity * (full + 2);
  } else {
    desired = std::max(2 * trailing, trailing + 2 * block);
  }
  auto grown = FileLayout::for_usable_bytes(desired, layout.region_max_data_pages(), page_size_);
  if (!grown) return unexpected(std::move(grown).error());
  return grow_to(*grown);
}

Result<void> PageManager::grow_to(const FileLayout& grown) {
  if (grown.len() < header_.layout().len()) return unexpected(fault("growing would shrink the file"));
  // Not synced here: the next commit's one sync makes the new length durable with the
  // header that names it. Should the power fail between them, a file shorter than its
  // header's layout is repaired at open with the layout of its length, where every page
  // of the last durable commit lies.
  auto resized = file_->resize(grown.len());
  if (!resized) {
    mark_needs_recovery(resized.error());
    return resized;
  }
  auto fitted = allocators_->fit_to(grown);
  if (!fitted) return unexpected(fault(std::move(fitted.error())));
  auto set = header_.set_layout(grown);
  if (!set) return unexpected(fault(std::move(set.error())));
  publish_layout();
  return {};
}

Result<void> PageManager::grow_to_hold(PageId page) {
  const FileLayout layout = header_.layout();
  const std::uint64_t region_pages = layout.full_region_layout().num_pages;
  const std::uint64_t end = (std::uint64_t{page.index} + 1) << page.order;
  if (page.order > max_order_ || end > region_pages) {
    return corrupted("page " + page.to_string() + " lies outside the file");
  }
  const std::uint64_t pages = page.region * region_pages + end;
  auto grown = FileLayout::for_usable_bytes(pages * page_size_, layout.region_max_data_pages(), page_size_);
  if (!grown) return unexpected(std::move(grown).error());
  if (!grown->contains(page) || grown->len() < layout.len()) {
    return corrupted("page " + page.to_string() + " lies outside the file");
  }
  return grow_to(*grown);
}

Result<bool> PageManager::shrink() {
  FileLayout layout = header_.layout();
  std::uint32_t last = layout.num_regions() - 1;
  if (last >= allocators_->num_regions()) return unexpected(fault("allocators do not match the layout"));
  const RegionAllocator& allocator = allocators_->region_allocator(last);
  std::uint32_t len = allocator.len();
  std::uint32_t free_at_end = allocator.free_pages_at_end();
  if (free_at_end < len / 2) return false;
  std::uint32_t drop = (free_at_end == len && layout.num_regions() >= 2) ? free_at_end : free_at_end / 2;
  if (drop == 0) return false;
  FileLayout smaller = layout;
  auto dropped = smaller.drop_trailing_pages(drop);
  if (!dropped) return false;  // the only region stays
  if (smaller.len() > layout.len()) return unexpected(fault("shrinking would grow the file"));
  auto fitted = allocators_->fit_to(smaller);
  if (!fitted) return unexpected(fault(std::move(fitted.error())));
  auto set = header_.set_layout(smaller);
  if (!set) return unexpected(fault(std::move(set.error())));
  publish_layout();
  return true;
}

Result<ByteRange> PageManager::release_locked(PageId page) {
  auto range = range_of(page);
  if (!range) return range;
  NESK_TRY(allocators_->release(page));
  repaired_ = false;
  return range;
}

bool PageManager::overlaps_index_page(PageId page) const {
  const PageId index = header_.region_index_page;
  if (page.region != index.region) return false;
  const std::uint64_t start = std::uint64_t{page.index} << page.order;
  const std::uint64_t index_start = std::uint64_t{index.index} << index.order;
  return start < index_start + (std::uint64_t{1} << index.order) && index_start < start + (std::uint64_t{1} << page.order);
}

Result<bool> PageManager::release_page(PageId page, bool only_uncommitted) {
  std::lock_guard lock(state_mutex_);
  auto range = range_of(page);
  if (!range) return unexpected(std::move(range).error());
  // Saving the index at close would overwrite whatever tree the page went to next.
  if (overlaps_index_page(page)) return corrupted("page " + page.to_string() + " holds the region free index");
  std::lock_guard uncommitted_lock(uncommitted_mutex_);
  auto it = uncommitted_pages_.find(page);
  if (only_uncommitted && it == uncommitted_pages_.end()) return false;
  // Each step that can refuse comes before anything changes: a page still checked out
  // for writing, then a page the allocator does not hold.
  if (allocators_->is_claimed(page)) NESK_TRY(file_->drop_pending_write(range->offset));
  NESK_TRY(release_locked(page));
  if (it != uncommitted_pages_.end()) uncommitted_pages_.erase(it);
  file_->forget(range->offset);
  return true;
}

Result<void> PageManager::free(PageId page) {
  return guarded(true, [&]() -> Result<void> {
    auto released = release_page(page, false);
    if (!released) return unexpected(std::move(released).error());
    return {};
  });
}

Result<bool> PageManager::release_if_uncommitted(PageId page) {
  return guarded(true, [&] { return release_page(page, true); });
}

bool PageManager::in_file(PageId page) const {
  std::lock_guard lock(state_mutex_);
  return header_.layout().contains(page);
}

bool PageManager::uncommitted(PageId page) const {
  std::lock_guard lock(uncommitted_mutex_);
  return uncommitted_pages_.count(page) != 0;
}

void PageManager::note_checksum(PageId page, const std::uint8_t* data, const Checksum& sum) {
  auto range = published_range_of(page);
  if (range) file_->note_checksum(range->offset, data, sum);
}

void PageManager::uncache(PageId page) {
  auto range = published_range_of(page);
  if (range) file_->forget(range->offset);
}

std::vector<PageId> PageManager::allocated_pages() const {
  std::lock_guard lock(state_mutex_);
  std::vector<PageId> pages;
  for (std::uint32_t region = 0; region < allocators_->num_regions(); ++region) {
    const RegionAllocator& allocator = allocators_->region_allocator(region);
    for (std::uint8_t order = 0; order <= allocator.max_order(); ++order) {
      const FlatBitmap& allocated = allocator.allocated_map(order);
      for (std::size_t w = 0; w < allocated.num_words(); ++w) {
        for (std::uint64_t bits = allocated.word(w); bits != 0; bits &= bits - 1) {
          const auto index = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits)));
          if (index < allocated.len()) pages.push_back(PageId{region, index, order});
        }
      }
    }
  }
  return pages;
}

CommittedRoots PageManager::committed_roots() const {
  std::lock_guard lock(state_mutex_);
  const CommitSlot& slot = header_.primary_slot();
  return CommittedRoots{slot.tables_root, slot.system_tables_root, slot.freed_pages_root, slot.transaction_id};
}

// ---- Commit and discard ----

Result<void> PageManager::commit(std::optional<TreeRoot> tables_root, std::optional<TreeRoot> system_tables_root,
                                 std::optional<TreeRoot> freed_pages_root, TransactionId id, bool two_phase,
                                 bool allow_shrink) {
  return guarded(true, [&]() -> Result<void> {
    if (needs_recovery()) return unexpected(recovery_pending_error());
    FileHeader copy;
    bool shrunk = false;
    {
      std::lock_guard lock(state_mutex_);
      // Before start_writing the header on disk says clean: only a commit that leaves the
      // saved allocator state true (the repair's, which neither allocates nor shrinks) may
      // write it.
      if (!writing_ && !(repaired_ && !allow_shrink)) {
        return corrupted("commit before the database was opened for writing");
      }
      if (allow_shrink) {
        auto s = shrink();
        if (!s) return unexpected(std::move(s).error());
        shrunk = *s;
      }
      copy = header_;
    }
    const TransactionId old_id = copy.secondary_slot().transaction_id;
    CommitSlot& slot = copy.secondary_slot_mut();
    slot.tables_root = tables_root;
    slot.system_tables_root = system_tables_root;
    slot.freed_pages_root = freed_pages_root;
    slot.transaction_id = id;

    auto publish = [&]() -> Result<void> {
      if (two_phase) {
        NESK_TRY(write_header(copy, false));
        NESK_TRY(file_->flush());
      }
      NESK_TRY(write_header(copy, true));
      return file_->flush();
    };
    auto published = publish();
    if (!published) {
      mark_needs_recovery(published.error());
      return published;
    }
    copy.flip_primary();

    // The commit is durable: what follows can only leave the file for repair, never undo it.
    if (shrunk) {
      auto truncated = file_->resize(copy.layout().len());
      if (!truncated) mark_needs_recovery(truncated.error());
    }
    {
      std::lock_guard lock(uncommitted_mutex_);
      uncommitted_pages_.clear();
    }
    std::lock_guard lock(state_mutex_);
    if (header_.secondary_slot().transaction_id != old_id) {
      header_ = copy;
      publish_layout();
      return unexpected(fault("another commit ran during this one"));
    }
    header_ = copy;
    publish_layout();
    return {};
  });
}

Result<void> PageManager::discard_uncommitted() {
  return guarded(true, [&]() -> Result<void> {
    if (needs_recovery()) return unexpected(recovery_pending_error());
    std::lock_guard lock(state_mutex_);
    std::lock_guard uncommitted_lock(uncommitted_mutex_);
    std::optional<PageStoreError> first_error;
    for (PageId page : uncommitted_pages_) {
      auto range = release_locked(page);
      if (!range) {
        if (!first_error) first_error = fault(std::move(range.error()));
        continue;
      }
      file_->forget(range->offset);
      auto dropped = file_->drop_pending_write(range->offset);
      if (!dropped && !first_error) first_error = fault("discarded page still checked out");
    }
    uncommitted_pages_.clear();
    if (first_error) return unexpected(std::move(*first_error));
    return {};
  });
}

// ---- Repair ----

void PageManager::use_secondary_slot() {
  std::lock_guard lock(state_mutex_);
  header_.flip_primary();
  std::swap(repair_info_.primary_damaged, repair_info_.secondary_damaged);
}

void PageManager::drop_read_cache() { file_->forget_all(); }

Result<void> PageManager::reset_allocators() {
  return guarded(true, [&]() -> Result<void> {
    std::lock_guard lock(state_mutex_);
    auto fresh = AllocatorSet::create(header_.layout());
    if (!fresh) return unexpected(std::move(fresh).error());
    *allocators_ = std::move(*fresh);
    repaired_ = false;
    return {};
  });
}

Result<void> PageManager::claim_pages(const std::function<Result<std::optional<PageId>>()>& next,
                                      ClaimMode mode) {
  const bool allow_duplicates = mode != ClaimMode::Unique;
  return guarded(true, [&]() -> Result<void> {
    for (;;) {
      // The producer walks the trees through read_page, so it runs without the state lock.
      auto page = next();
      if (!page) return unexpected(std::move(page).error());
      if (!*page) return {};
      PageId p = **page;
      std::lock_guard lock(state_mutex_);
      if (!header_.layout().contains(p)) {
        if (mode != ClaimMode::Listed) return corrupted("page " + p.to_string() + " lies outside the file");
        // Freed before the file shrank past it, and listed by an older slot's records:
        // the file grows back to hold it, so that the records stay true until a commit
        // frees the page (and a later shrink gives the room back).
        NESK_TRY(grow_to_hold(p));
      }
      // Only a repair has the index page still to place.
      if (!needs_recovery() && overlaps_index_page(p)) {
        return corrupted("page " + p.to_string() + " holds the region free index");
      }
      if (allow_duplicates && allocators_->is_claimed(p)) continue;
      NESK_TRY(allocators_->claim(p));
      repaired_ = false;
    }
  });
}

Result<void> PageManager::finish_repair() {
  return guarded(true, [&]() -> Result<void> {
    bool relocate = false;
    std::uint64_t index_len = 0;
    {
      std::lock_guard lock(state_mutex_);
      index_len = allocators_->free_index().serialized_len();
      PageId p = header_.region_index_page;
      // The old index page is reused only when it is inside the file, big enough, and not
      // part of a tree (claiming it fails when a tree holds any of its pages).
      bool usable = header_.layout().contains(p) && !allocators_->is_claimed(p) &&
                    (std::uint64_t{page_size_} << p.order) >= index_len;
      relocate = !usable || !allocators_->claim(p).has_value();
    }
    if (relocate) {
      PageId moved;
      {
        // The index's own page: no discard before the repair's commit may free it.
        auto page = allocate_page(index_len, PagePriority::High, false);
        if (!page) return unexpected(std::move(page).error());
        moved = page->id;
      }
      std::lock_guard lock(state_mutex_);
      header_.region_index_page = moved;
      NESK_TRY(write_header(header_, false));
      NESK_TRY(file_->flush());
    }
    std::lock_guard lock(state_mutex_);
    // The rebuilt state is durable before any header says it may be trusted: a power
    // loss between the two leaves a file that is repaired again, never one whose clean
    // header stands beside a stale state.
    NESK_TRY(allocators_->save(header_.region_index_page, header_.layout(), *file_));
    NESK_TRY(file_->flush());
    header_.recovery_required = false;
    NESK_TRY(write_header(header_, false));
    // Until the clean header is durable the repair has not happened.
    NESK_TRY(file_->flush());
    needs_recovery_.store(false, std::memory_order_release);
    repair_info_ = RepairInfo{};
    repaired_ = true;
    return {};
  });
}

// ---- Close ----

// Repair runs before anyone else can see the database and close when it is dropped, so
// both may keep the state locked while they write.

void PageManager::close() noexcept {
  if (!file_) return;
  // Close runs in a destructor: nothing may escape it, not even a failed allocation.
  try {
    // While recovery is needed the allocator state is not worth saving, and the header
    // keeps saying so; so it does for pages left to the next repair.
    if (!needs_recovery() && !repairs_at_next_open()) {
      // Pages of a transaction that never committed are free again.
      (void)discard_uncommitted();
      std::uint64_t index_len = 0;
      bool relocate = false;
      bool index_in_place = false;
      {
        std::lock_guard lock(state_mutex_);
        index_len = allocators_->free_index().serialized_len();
        relocate = (std::uint64_t{page_size_} << header_.region_index_page.order) < index_len;
        // Saving over a page that was given to a tree would destroy the tree: then the
        // file is left to the repair at the next open.
        index_in_place = allocators_->is_claimed(header_.region_index_page);
      }
      bool ok = index_in_place;
      if (ok && relocate) {
        std::optional<PageId> moved;
        {
          auto page = allocate_page(index_len, PagePriority::High, false);
          if (page) moved = page->id;
        }
        ok = moved.has_value();
        if (ok) {
          std::lock_guard lock(state_mutex_);
          header_.region_index_page = *moved;
        }
      }
      if (ok && !needs_recovery()) {
        std::lock_guard lock(state_mutex_);
        auto saved = allocators_->save(header_.region_index_page, header_.layout(), *file_);
        if (saved) saved = file_->flush();
        if (saved && !needs_recovery()) {
          header_.recovery_required = false;
          if (write_header(header_, false)) (void)file_->flush();
        }
      }
    }
  } catch (...) {
  }
  file_.reset();
}

}  // namespace nesk
