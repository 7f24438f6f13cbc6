// The cached file: shared page buffers, the sharded read cache, the write buffer of modified
// pages, their budgets and evictions, and the flush that writes the buffered pages and syncs.
#include "tree_store/page_store/cached_file.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace nesk {

namespace {

// From this size on the allocator maps fresh pages, which the system hands out zeroed.
constexpr std::uint64_t kZeroedByTheSystem = 128 * 1024;

Unexpected<PageStoreError> out_of_memory() {
  return unexpected(PageStoreError(IoError::out_of_memory()));
}

Unexpected<PageStoreError> cache_inconsistency(std::uint64_t len, std::uint64_t cached, std::uint64_t offset) {
  return assertion_failed("cache inconsistency " + std::to_string(len) + " != " + std::to_string(cached) +
                          " for offset " + std::to_string(offset));
}

// The length of `bytes` without the zeros it ends with, but at least `lowest`.
std::size_t without_trailing_zeros(ByteView bytes, std::size_t lowest) noexcept {
  std::size_t n = bytes.size();
  const std::uint8_t* p = bytes.data();
  while (n > lowest && n % 64 != 0 && p[n - 1] == 0) --n;
  // A block of 64 bytes at a time: the compiler reads it as a few wide words.
  while (n >= lowest + 64 && n % 64 == 0) {
    std::uint64_t any = 0;
    for (std::size_t i = n - 64; i < n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      any |= word;
    }
    if (any != 0) break;
    n -= 64;
  }
  while (n > lowest && p[n - 1] == 0) --n;
  return n;
}

// Leaf pages (first byte 1) are the first to leave the caches.
PagePriority priority_of(const PageBytes& bytes) noexcept {
  return bytes.size() > 0 && bytes.data()[0] == 1 ? PagePriority::Low : PagePriority::High;
}

}  // namespace

// ---- PageBytes ----

PageBytes::PageBytes(const PageBytes& other) noexcept : block_(other.block_) {
  // Relaxed is enough, because the reference held by `other` keeps the block alive while the count
  // rises.
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

PageBytes& PageBytes::operator=(const PageBytes& other) noexcept {
  if (this != &other) {
    if (other.block_) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    block_ = other.block_;
  }
  return *this;
}

PageBytes& PageBytes::operator=(PageBytes&& other) noexcept {
  if (this != &other) {
    release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void PageBytes::release() noexcept {
  // The last owner must see what the other owners did to the block before freeing it, hence
  // acquire and release. The block was built by placement new in malloc memory, so it is destroyed
  // by hand and then freed.
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    std::free(block_);
  }
  block_ = nullptr;
}

std::optional<PageBytes> PageBytes::allocate(std::size_t len, bool zeroed) noexcept {
  if (len > SIZE_MAX - kPayloadOffset) return std::nullopt;
  void* memory = zeroed ? std::calloc(1, kPayloadOffset + len) : std::malloc(kPayloadOffset + len);
  if (!memory) return std::nullopt;
  PageBytes bytes;
  bytes.block_ = new (memory) Block{{1}, len, kPendingChecksum};
  return bytes;
}

std::optional<PageBytes> PageBytes::copy_of(ByteView source) noexcept {
  auto bytes = allocate(source.size(), false);
  // An empty view may hold a null pointer, which memcpy does not allow even for zero bytes.
  if (bytes && !source.empty()) std::memcpy(bytes->mutable_data(), source.data(), source.size());
  return bytes;
}

// ---- DirtyPage ----

DirtyPage& DirtyPage::operator=(DirtyPage&& other) noexcept {
  if (this != &other) {
    // The page held so far goes back to its write buffer first; otherwise its entry would stay
    // marked as checked out.
    give_back();
    buffer_ = std::move(other.buffer_);
    offset_ = other.offset_;
    bytes_ = std::move(other.bytes_);
    priority_ = other.priority_;
  }
  return *this;
}

void DirtyPage::give_back() noexcept {
  if (!buffer_ || !bytes_) return;
  std::lock_guard lock(buffer_->mutex);
  auto& map = priority_ == PagePriority::Low ? buffer_->low : buffer_->high;
  auto it = map.find(offset_);
  // A range dropped while checked out is simply forgotten.
  if (it != map.end() && !it->second.bytes) it->second.bytes = std::move(bytes_);
  bytes_ = PageBytes();
  buffer_.reset();
}

// ---- CachedFile ----

CachedFile::CachedFile(std::unique_ptr<BackingStore> store, std::uint64_t page_size,
                       std::uint64_t max_read_cache_bytes, std::uint64_t max_write_buffer_bytes)
    : file_(std::move(store)),
      page_size_(page_size),
      max_read_cache_bytes_(max_read_cache_bytes),
      max_write_buffer_bytes_(max_write_buffer_bytes),
      write_buffer_(std::make_shared<WriteBuffer>()) {}

Result<std::uint64_t> CachedFile::raw_file_len() { return file_.len(); }

// Neither consults nor fills the caches, so the caller must know that no newer bytes are pending
// for the range.
Result<PageBytes> CachedFile::read_uncached(std::uint64_t offset, std::uint64_t len) {
  auto bytes = PageBytes::allocate(len, false);
  if (!bytes) return out_of_memory();
  NESK_TRY(file_.read(offset, MutableByteView(bytes->mutable_data(), bytes->size())));
  return std::move(*bytes);
}

Result<PageBytes> CachedFile::read(std::uint64_t offset, std::uint64_t len, ReadHint hint,
                                   const RangeCheck* check) {
  // A buffered or cached range of another length (a page named at the wrong order by a
  // damaged parent) is a miss: the bytes of this range come from the file. A pending
  // write is never dropped for it, as it holds the only copy of its page.
  if (hint != ReadHint::Clean) {
    std::lock_guard lock(write_buffer_->mutex);
    for (auto* map : {&write_buffer_->high, &write_buffer_->low}) {
      auto it = map->find(offset);
      if (it == map->end()) continue;
      if (!it->second.bytes) return assertion_failed("reading a page that is checked out for writing");
      if (it->second.bytes.size() == len) return it->second.bytes;
    }
  }

  Shard& shard = shard_for(offset);
  {
    PageBytes unchecked;
    {
      std::shared_lock lock(shard.mutex);
      const PageBytes* cached = shard.ranges.find(offset);
      if (cached && cached->size() == len) {
        if (!check || checked_against(*cached, check->expected)) return *cached;
        unchecked = *cached;
      }
    }
    if (unchecked) return check_cached(shard, offset, std::move(unchecked), *check);
  }

  auto loaded = read_uncached(offset, len);
  if (!loaded) return loaded;
  PageBytes bytes = std::move(*loaded);
  // Damaged bytes never enter the cache, so that every later read meets the damage too.
  if (check) NESK_TRY(check->verify(check->context, bytes.bytes()));
  const PagePriority priority = priority_of(bytes);
  CachedRange range = check ? CachedRange(bytes, check->expected, priority) : CachedRange(bytes, priority);

  std::uint64_t previous = read_cache_bytes_.fetch_add(len);
  std::unique_lock lock(shard.mutex);
  if (PageBytes* cached = shard.ranges.find(offset)) {
    if (cached->size() == len) {
      // Another reader cached it meanwhile.
      read_cache_bytes_.fetch_sub(len);
      if (check && !checked_against(*cached, check->expected)) {
        range.bytes.set_checked(check->expected);
        *cached = std::move(range.bytes);
      }
      return *cached;
    }
    // Of another length: this range replaces it.
    read_cache_bytes_.fetch_sub(remove_cached(shard, offset));
  }
  insert_cached(shard, offset, std::move(range));
  if (previous + len > max_read_cache_bytes_) {
    std::uint64_t removed = 0;
    while (removed < len && !(shard.low.empty() && shard.high.empty())) {
      auto& victims = shard.low.empty() ? shard.high : shard.low;
      removed += remove_cached(shard, *victims.begin());
    }
    read_cache_bytes_.fetch_sub(removed);
  }
  return bytes;
}

Result<PageBytes> CachedFile::check_cached(Shard& shard, std::uint64_t offset, PageBytes bytes,
                                           const RangeCheck& check) {
  // A large page takes a while to hash: other readers of the shard go on meanwhile.
  NESK_TRY(check.verify(check.context, bytes.bytes()));
  std::unique_lock lock(shard.mutex);
  PageBytes* cached = shard.ranges.find(offset);
  if (cached && cached->data() == bytes.data()) cached->set_checked(check.expected);
  return bytes;
}

PageBytes CachedFile::take_cached(Shard& shard, std::uint64_t offset) noexcept {
  PageBytes bytes = shard.ranges.take(offset);
  if (!bytes) return PageBytes();
  unorder(shard, offset);
  read_cache_bytes_.fetch_sub(bytes.size());
  return bytes;
}

std::uint64_t CachedFile::remove_cached(Shard& shard, std::uint64_t offset) noexcept {
  PageBytes bytes = shard.ranges.take(offset);
  unorder(shard, offset);
  return bytes.size();
}

void CachedFile::insert_cached(Shard& shard, std::uint64_t offset, CachedRange range) {
  const std::uint64_t len = range.bytes.size();
  std::uint64_t longest = longest_cached_.load(std::memory_order_relaxed);
  while (len > longest && !longest_cached_.compare_exchange_weak(longest, len, std::memory_order_relaxed)) {
  }
  // The order first: should it fail to allocate, the table is still as it was.
  auto& order = shard.order_of(range.priority);
  auto placed = order.insert(offset).first;
  try {
    range.bytes.set_checked(range.checked);
    shard.ranges.insert(offset, std::move(range.bytes));
  } catch (...) {
    order.erase(placed);
    throw;
  }
}

// ---- CachedFile::RangeTable ----

void CachedFile::RangeTable::insert(std::uint64_t offset, PageBytes bytes) {
  // At most half full, so that probes stay short.
  if ((count_ + 1) * 2 > capacity_) grow();
  std::size_t i = home(offset);
  while (slots_[i].bytes) i = (i + 1) & mask_;
  slots_[i].offset = offset;
  slots_[i].bytes = std::move(bytes);
  ++count_;
}

PageBytes CachedFile::RangeTable::take(std::uint64_t offset) noexcept {
  if (count_ == 0) return PageBytes();
  std::size_t i = home(offset);
  for (;; i = (i + 1) & mask_) {
    if (!slots_[i].bytes) return PageBytes();
    if (slots_[i].offset == offset) break;
  }
  PageBytes out = std::move(slots_[i].bytes);
  // Backward shift: every entry after the hole whose probe sequence passes over the hole
  // moves into it, until an empty slot ends the run.
  std::size_t hole = i;
  for (std::size_t j = (i + 1) & mask_; slots_[j].bytes; j = (j + 1) & mask_) {
    const std::size_t want = home(slots_[j].offset);
    // The entry at j may fill the hole when its home is not in (hole, j], cyclically.
    const bool stays = hole <= j ? (hole < want && want <= j) : (hole < want || want <= j);
    if (stays) continue;
    slots_[hole].offset = slots_[j].offset;
    slots_[hole].bytes = std::move(slots_[j].bytes);
    hole = j;
  }
  --count_;
  return out;
}

void CachedFile::RangeTable::grow() {
  const std::size_t capacity = capacity_ ? capacity_ * 2 : 16;
  auto slots = std::make_unique<Slot[]>(capacity);
  std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(slots));
  const std::size_t old_capacity = capacity_;
  capacity_ = capacity;
  mask_ = capacity - 1;
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
  count_ = 0;
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (!old[i].bytes) continue;
    std::size_t at = home(old[i].offset);
    while (slots_[at].bytes) at = (at + 1) & mask_;
    slots_[at].offset = old[i].offset;
    slots_[at].bytes = std::move(old[i].bytes);
    ++count_;
  }
}

// Hands over the buffer itself when nobody else refers to it, and a copy otherwise, so that the
// holder of the result can modify it.
Result<PageBytes> CachedFile::exclusive(PageBytes&& bytes) {
  if (bytes.unique()) return std::move(bytes);
  auto copy = PageBytes::copy_of(bytes.bytes());
  if (!copy) return out_of_memory();  // `bytes` is left as it was
  bytes = PageBytes();
  return std::move(*copy);
}

Result<void> CachedFile::evict_write_buffer(std::uint64_t wanted) {
  WriteBuffer& wb = *write_buffer_;
  std::uint64_t freed = 0;
  while (freed < wanted) {
    std::map<std::uint64_t, BufferedRange>* map = nullptr;
    std::map<std::uint64_t, BufferedRange>::iterator victim;
    PagePriority priority = PagePriority::Low;
    for (auto [candidate, p] : {std::pair{&wb.low, PagePriority::Low}, std::pair{&wb.high, PagePriority::High}}) {
      for (auto it = candidate->begin(); it != candidate->end(); ++it) {
        if (it->second.bytes) {
          map = candidate;
          victim = it;
          priority = p;
          break;
        }
      }
      if (map) break;
    }
    if (!map) return {};  // everything left is checked out
    const std::uint64_t offset = victim->first;
    const std::uint64_t len = victim->second.bytes.size();
    const ByteView part = victim->second.bytes.bytes();
    NESK_TRY(write_out(offset, std::span<const ByteView>(&part, 1)));
    BufferedRange range = std::move(victim->second);
    map->erase(victim);
    // The file has these bytes now: a reader (and the writer, should it change the page
    // again) finds them in the read cache rather than in the file.
    cache_written(offset, std::move(range), priority);
    wb.bytes.fetch_sub(len);
    freed += len;
  }
  return {};
}

Result<DirtyPage> CachedFile::write(std::uint64_t offset, std::uint64_t len, bool overwrite,
                                    std::optional<PagePriority> priority, std::uint64_t filled) {
  if (page_size_ == 0 || offset % page_size_ != 0) {
    return assertion_failed("write of an unaligned offset " + std::to_string(offset));
  }
  WriteBuffer& wb = *write_buffer_;
  std::lock_guard lock(wb.mutex);

  PageBytes old_contents;
  {
    Shard& shard = shard_for(offset);
    std::unique_lock shard_lock(shard.mutex);
    old_contents = take_cached(shard, offset);
  }
  // A cached copy of another length (a page read at the wrong order) says nothing about
  // this range.
  if (old_contents.size() != len) old_contents = PageBytes();

  for (auto [map, found_priority] :
       {std::pair{&wb.high, PagePriority::High}, std::pair{&wb.low, PagePriority::Low}}) {
    auto it = map->find(offset);
    if (it == map->end()) continue;
    if (!it->second.bytes) return assertion_failed("page checked out twice for writing");
    if (it->second.bytes.size() != len) return cache_inconsistency(len, it->second.bytes.size(), offset);
    // A reader may still hold this buffer; it must never see it change.
    auto bytes = exclusive(std::move(it->second.bytes));
    if (!bytes) return unexpected(std::move(bytes).error());
    it->second.settled = kPendingChecksum;  // the bytes are about to change
    return DirtyPage(write_buffer_, offset, std::move(*bytes), found_priority);
  }

  std::uint64_t previous = wb.bytes.fetch_add(len);
  if (previous + len > max_write_buffer_bytes_) {
    auto evicted = evict_write_buffer(len);
    if (!evicted) {
      wb.bytes.fetch_sub(len);
      return unexpected(std::move(evicted).error());
    }
  }

  PageBytes bytes;
  if (old_contents) {
    auto owned = exclusive(std::move(old_contents));
    if (!owned) {
      wb.bytes.fetch_sub(len);
      return unexpected(std::move(owned).error());
    }
    bytes = std::move(*owned);
  } else if (overwrite) {
    // A large buffer comes zeroed from the system at no cost; a small one is cheaper to
    // zero where the caller does not write.
    filled = std::min(filled, len);
    const bool zero_tail_only = filled > 0 && len < kZeroedByTheSystem;
    auto zeroed = PageBytes::allocate(len, !zero_tail_only);
    if (!zeroed) {
      wb.bytes.fetch_sub(len);
      return out_of_memory();
    }
    if (zero_tail_only) std::memset(zeroed->mutable_data() + filled, 0, len - filled);
    bytes = std::move(*zeroed);
  } else {
    auto loaded = read_uncached(offset, len);
    if (!loaded) {
      wb.bytes.fetch_sub(len);
      return unexpected(std::move(loaded).error());
    }
    bytes = std::move(*loaded);
  }
  const PagePriority chosen = priority ? *priority : priority_of(bytes);
  (chosen == PagePriority::Low ? wb.low : wb.high).emplace(offset, BufferedRange{});
  return DirtyPage(write_buffer_, offset, std::move(bytes), chosen);
}

void CachedFile::note_checksum(std::uint64_t offset, const std::uint8_t* data, const Checksum& sum) {
  WriteBuffer& wb = *write_buffer_;
  {
    std::lock_guard lock(wb.mutex);
    for (auto* map : {&wb.high, &wb.low}) {
      auto it = map->find(offset);
      if (it == map->end()) continue;
      if (it->second.bytes && it->second.bytes.data() == data) it->second.settled = sum;
      return;
    }
  }
  // Written out early to make room: then the read cache has the bytes, still unchecked.
  Shard& shard = shard_for(offset);
  std::unique_lock lock(shard.mutex);
  PageBytes* cached = shard.ranges.find(offset);
  if (cached && cached->data() == data && cached->checked() == kPendingChecksum) cached->set_checked(sum);
}

void CachedFile::cache_written(std::uint64_t offset, BufferedRange range, PagePriority priority) {
  Shard& shard = shard_for(offset);
  std::unique_lock shard_lock(shard.mutex);
  // A stale copy read past the write buffer must not survive the newer bytes, even when
  // they find no room in the read cache.
  take_cached(shard, offset);
  const std::uint64_t len = range.bytes.size();
  if (read_cache_bytes_.fetch_add(len) + len > max_read_cache_bytes_) {
    read_cache_bytes_.fetch_sub(len);
    return;
  }
  // Written by this process, but checked at its first checked read all the same, unless
  // the tree that wrote it gave the checksum of exactly these bytes: a damaged allocator
  // state can hand out a page that a tree still names, and that tree's reads expect
  // another checksum, so they still check.
  insert_cached(shard, offset, CachedRange(std::move(range.bytes), range.settled, priority));
}

Result<void> CachedFile::flush_buffer() {
  WriteBuffer& wb = *write_buffer_;
  std::lock_guard lock(wb.mutex);
  for (auto* map : {&wb.high, &wb.low}) {
    for (auto& [offset, range] : *map) {
      if (!range.bytes) return assertion_failed("flush while a page is checked out for writing");
    }
  }
  // The header at offset 0 is the first High page, so it is written first. Ranges that
  // follow each other in the file go out in one call of up to kMaxRunBytes, in the same
  // order: a large commit is thousands of pages, mostly adjacent.
  constexpr std::uint64_t kMaxRunBytes = std::uint64_t{1} << 20;
  std::vector<ByteView> run;
  std::uint64_t start = 0, end = 0;
  auto write_run = [&]() -> Result<void> {
    if (run.empty()) return {};
    auto written = write_out(start, run);
    run.clear();
    return written;
  };
  for (auto* map : {&wb.high, &wb.low}) {
    for (auto& [offset, range] : *map) {
      const std::uint64_t len = range.bytes.size();
      if (!run.empty() && (offset != end || end - start + len > kMaxRunBytes)) NESK_TRY(write_run());
      if (run.empty()) start = end = offset;
      run.push_back(range.bytes.bytes());
      end += len;
      if (len >= kMaxRunBytes) NESK_TRY(write_run());  // a large range goes alone
    }
    NESK_TRY(write_run());
  }
  for (auto [map, priority] : {std::pair{&wb.high, PagePriority::High}, std::pair{&wb.low, PagePriority::Low}}) {
    for (auto& [offset, range] : *map) cache_written(offset, std::move(range), priority);
  }
  wb.high.clear();
  wb.low.clear();
  wb.bytes.store(0);
  return {};
}

Result<void> CachedFile::flush() {
  // The sync comes second so that it covers these writes.
  NESK_TRY(flush_buffer());
  return file_.sync_data();
}

// Pages still in the write buffer are not written by this.
Result<void> CachedFile::sync_data() { return file_.sync_data(); }

void CachedFile::forget(std::uint64_t offset) {
  Shard& shard = shard_for(offset);
  // Declared before the lock, so that a last reference is freed after the mutex is released.
  PageBytes cached;
  std::unique_lock lock(shard.mutex);
  cached = take_cached(shard, offset);
}

void CachedFile::forget_all() {
  for (Shard& shard : shards_) {
    RangeTable dropped;  // freed after the lock is let go
    std::uint64_t removed = 0;
    {
      std::unique_lock lock(shard.mutex);
      shard.ranges.for_each([&](std::uint64_t, const PageBytes& bytes) { removed += bytes.size(); });
      dropped.swap(shard.ranges);
      shard.high.clear();
      shard.low.clear();
    }
    read_cache_bytes_.fetch_sub(removed);
  }
}

Result<void> CachedFile::drop_pending_write(std::uint64_t offset) {
  if (page_size_ == 0 || offset % page_size_ != 0) {
    return assertion_failed("dropping an unaligned offset " + std::to_string(offset));
  }
  WriteBuffer& wb = *write_buffer_;
  std::lock_guard lock(wb.mutex);
  for (auto* map : {&wb.high, &wb.low}) {
    auto it = map->find(offset);
    if (it == map->end()) continue;
    if (!it->second.bytes) return assertion_failed("dropping a page that is checked out for writing");
    wb.bytes.fetch_sub(it->second.bytes.size());
    map->erase(it);
    return {};
  }
  return {};
}

void CachedFile::forget_beyond(std::uint64_t len) {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    // Read under the lock, so that it covers every range this shard holds.
    const std::uint64_t longest = longest_cached_.load(std::memory_order_relaxed);
    const std::uint64_t from = len > longest ? len - longest : 0;
    std::uint64_t removed = 0;
    for (auto* order : {&shard.high, &shard.low}) {
      for (auto it = order->lower_bound(from); it != order->end();) {
        const std::uint64_t offset = *it++;
        const PageBytes* bytes = shard.ranges.find(offset);
        if (offset + bytes->size() > len) removed += remove_cached(shard, offset);
      }
    }
    read_cache_bytes_.fetch_sub(removed);
  }
}

void CachedFile::mark_written(std::uint64_t from, std::uint64_t to) {
  if (from >= to || known_zeros_.empty()) return;
  auto it = known_zeros_.upper_bound(from);
  if (it != known_zeros_.begin()) --it;
  while (it != known_zeros_.end() && it->first < to) {
    const std::uint64_t start = it->first, end = it->second;
    if (end <= from) {
      ++it;
      continue;
    }
    it = known_zeros_.erase(it);
    if (start < from) known_zeros_.emplace(start, from);
    if (end > to) it = known_zeros_.emplace(to, end).first;
  }
}

void CachedFile::mark_zeros(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  mark_written(from, to);  // no overlap left, so the new range can join its neighbours
  auto next = known_zeros_.lower_bound(from);
  if (next != known_zeros_.end() && next->first == to) {
    to = next->second;
    next = known_zeros_.erase(next);
  }
  if (next != known_zeros_.begin()) {
    auto before = std::prev(next);
    if (before->second == from) {
      before->second = to;
      return;
    }
  }
  known_zeros_.emplace(from, to);
}

bool CachedFile::known_zero(std::uint64_t from, std::uint64_t to) const {
  auto it = known_zeros_.upper_bound(from);
  if (it == known_zeros_.begin()) return false;
  --it;
  return it->first <= from && it->second >= to;
}

Result<void> CachedFile::write_out(std::uint64_t offset, std::span<const ByteView> parts) {
  std::uint64_t end = offset;
  for (ByteView part : parts) end += part.size();
  // A large value's page, allocated at a power of two pages, often ends in a long stretch
  // of zeros, which the file may hold already (grown for it, or left by an earlier page in
  // the same place); only such a stretch is worth leaving out, and only a long run is
  // looked at.
  constexpr std::uint64_t kWorthLeavingOut = 1 << 20;
  if (end - offset < kWorthLeavingOut) {
    NESK_TRY(file_.write_gathered(offset, parts));
    mark_written(offset, end);
    return {};
  }
  // The zeros the run ends with.
  std::size_t keep = parts.size();  // parts [0, keep) hold data, the last one up to `last`
  std::uint64_t data_end = end;
  std::size_t last = 0;
  while (keep > 0) {
    const ByteView part = parts[keep - 1];
    const std::uint64_t part_start = data_end - part.size();
    const std::size_t n = without_trailing_zeros(part, 0);
    if (n > 0) {
      last = n;
      data_end = part_start + n;
      break;
    }
    data_end = part_start;
    --keep;
  }
  if (end - data_end >= kWorthLeavingOut && known_zero(data_end, end)) {
    if (keep > 0) {
      std::vector<ByteView> cut(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(keep));
      cut.back() = cut.back().first(last);
      NESK_TRY(file_.write_gathered(offset, cut));
    }
    mark_written(offset, data_end);
    return {};
  }
  NESK_TRY(file_.write_gathered(offset, parts));
  mark_written(offset, data_end);
  // The zeros just written are known from now on, for the next page in this place.
  if (end - data_end >= kWorthLeavingOut) mark_zeros(data_end, end);
  return {};
}

Result<void> CachedFile::resize(std::uint64_t len) {
  // A file that shrinks and grows again reads zeros where the old bytes were.
  forget_beyond(len);
  std::lock_guard lock(write_buffer_->mutex);
  auto old = file_.len();
  if (!old) return unexpected(std::move(old).error());
  NESK_TRY(file_.set_len(len));
  // What the file gains reads as zeros; what it loses no longer counts.
  if (len > *old) {
    mark_zeros(*old, len);
  } else {
    mark_written(len, UINT64_MAX);
  }
  return {};
}

Result<void> CachedFile::sync_directory() { return file_.sync_directory(); }

}  // namespace nesk
