// Every byte the engine reads or writes passes through one CachedFile: a sharded read
// cache of shared page buffers and a write buffer of modified pages, both with byte
// budgets and two priorities (leaf pages leave first).
//
// Lock order: the write buffer mutex before a shard lock, never the other way round, and
// at most one shard lock at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "error.h"
#include "tree_store/page_store/backing_store.h"
#include "types.h"

namespace nesk {

enum class PagePriority : std::uint8_t { High, Low };

// Clean promises that the range is committed and cannot be in the write buffer.
enum class ReadHint : std::uint8_t { None, Clean };

// How a committed range must be checked before its bytes are used: `verify` (given
// `context`) accepts the bytes when they hash to `expected`, the checksum that whoever
// names the range recorded for it, and otherwise returns the error to report. A range is
// checked when it enters the read cache from the file, and a cached copy once for each
// checksum it is asked for (a copy that this process wrote, or one checked against
// another checksum); after that a hit costs a comparison of two checksums.
struct RangeCheck {
  Checksum expected;  // never the pending checksum
  Result<void> (*verify)(const void* context, ByteView bytes);
  const void* context;
};

// A fixed-length, reference-counted byte buffer. Readers share it without copying; only
// the cache hands out write access, and only to a buffer nobody else holds.
class PageBytes {
 public:
  PageBytes() noexcept = default;
  PageBytes(const PageBytes& other) noexcept;
  PageBytes(PageBytes&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  PageBytes& operator=(const PageBytes& other) noexcept;
  PageBytes& operator=(PageBytes&& other) noexcept;
  ~PageBytes() { release(); }

  // Nothing on allocation failure; never throws.
  static std::optional<PageBytes> allocate(std::size_t len, bool zeroed) noexcept;
  static std::optional<PageBytes> copy_of(ByteView bytes) noexcept;

  explicit operator bool() const noexcept { return block_ != nullptr; }
  const std::uint8_t* data() const noexcept { return block_ ? payload() : nullptr; }
  std::size_t size() const noexcept { return block_ ? block_->len : 0; }
  ByteView bytes() const noexcept { return ByteView(data(), size()); }
  // True when this handle is the only one (no reader holds the buffer).
  bool unique() const noexcept {
    return block_ && block_->refs.load(std::memory_order_acquire) == 1;
  }

 private:
  friend class CachedFile;
  friend class DirtyPage;

  struct Block {
    std::atomic<std::uint32_t> refs;
    std::size_t len;
    // While the buffer is in the read cache: the checksum its bytes were last checked
    // against, the pending checksum when none (no check ever expects that one). A buffer
    // is in the read cache under one offset at most; the cache's shard lock guards it.
    Checksum checked;
  };
  static constexpr std::size_t kPayloadOffset = (sizeof(Block) + 15) / 16 * 16;

  std::uint8_t* payload() const noexcept {
    return reinterpret_cast<std::uint8_t*>(block_) + kPayloadOffset;
  }
  std::uint8_t* mutable_data() noexcept { return block_ ? payload() : nullptr; }
  const Checksum& checked() const noexcept { return block_->checked; }
  void set_checked(const Checksum& sum) noexcept { block_->checked = sum; }
  void release() noexcept;

  Block* block_ = nullptr;
};

struct WriteBuffer;

// A range checked out of the write buffer for modification. Dropping it returns the bytes
// to the write buffer; they reach the file at the next flush.
class DirtyPage {
 public:
  DirtyPage(DirtyPage&& other) noexcept = default;
  DirtyPage& operator=(DirtyPage&& other) noexcept;
  ~DirtyPage() { give_back(); }

  std::uint64_t offset() const noexcept { return offset_; }
  PagePriority priority() const noexcept { return priority_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::uint8_t* data() noexcept { return bytes_.mutable_data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  MutableByteView bytes() noexcept { return MutableByteView(data(), size()); }
  ByteView bytes() const noexcept { return bytes_.bytes(); }

 private:
  friend class CachedFile;
  DirtyPage(std::shared_ptr<WriteBuffer> buffer, std::uint64_t offset, PageBytes bytes,
            PagePriority priority) noexcept
      : buffer_(std::move(buffer)), offset_(offset), bytes_(std::move(bytes)), priority_(priority) {}
  void give_back() noexcept;

  std::shared_ptr<WriteBuffer> buffer_;
  std::uint64_t offset_ = 0;
  PageBytes bytes_;
  PagePriority priority_ = PagePriority::High;
};

// A modified range: its bytes (empty while checked out) and, once the tree that wrote it
// has computed it, the checksum of exactly these bytes (the pending checksum until then).
struct BufferedRange {
  PageBytes bytes;
  Checksum settled = kPendingChecksum;
};

// Modified ranges since the last flush.
struct WriteBuffer {
  std::mutex mutex;
  std::map<std::uint64_t, BufferedRange> high;
  std::map<std::uint64_t, BufferedRange> low;
  std::atomic<std::uint64_t> bytes{0};
};

class CachedFile {
 public:
  static constexpr std::size_t kShards = 131;
  // A cache of 1 GiB, a tenth of it for the write buffer and nine tenths for reading.
  static constexpr std::uint64_t kDefaultWriteBufferBytes = (std::uint64_t{1} << 30) / 10;
  static constexpr std::uint64_t kDefaultReadCacheBytes = 9 * kDefaultWriteBufferBytes;

  CachedFile(std::unique_ptr<BackingStore> store, std::uint64_t page_size,
             std::uint64_t max_read_cache_bytes, std::uint64_t max_write_buffer_bytes);
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;

  std::uint64_t page_size() const noexcept { return page_size_; }

  Result<std::uint64_t> raw_file_len();
  // Straight from the storage, past both caches.
  Result<PageBytes> read_uncached(std::uint64_t offset, std::uint64_t len);
  // With a check, the bytes are checked as RangeCheck says before they are handed out; a
  // range that fails is not cached, and the check's error is returned.
  Result<PageBytes> read(std::uint64_t offset, std::uint64_t len, ReadHint hint,
                         const RangeCheck* check = nullptr);
  // A committed range that the read cache holds (and has checked against the check's
  // checksum, when there is one), lent to `use` under its shard's shared lock, without a
  // reference taken; false (and `use` not called) otherwise. `use` must be short and take
  // no lock of the engine.
  template <class F>
  bool with_cached(std::uint64_t offset, std::uint64_t len, const RangeCheck* check, F&& use) {
    Shard& shard = shard_for(offset);
    std::shared_lock lock(shard.mutex);
    const PageBytes* bytes = shard.ranges.find(offset);
    if (!bytes || bytes->size() != len) return false;
    if (check && !checked_against(*bytes, check->expected)) return false;
    use(*bytes);
    return true;
  }
  // Checks a range out for modification. With `overwrite` the old bytes are not read from
  // the file (the page is zero unless it was cached), and a caller that writes the first
  // `filled` bytes itself has only the rest zeroed. Without a priority the contents
  // decide it; a range already in the write buffer keeps the one it has.
  Result<DirtyPage> write(std::uint64_t offset, std::uint64_t len, bool overwrite,
                          std::optional<PagePriority> priority, std::uint64_t filled = 0);

  // Records the checksum of a buffered range, computed from the buffer at `data`: once
  // written, the range enters the read cache checked against it, and a read that expects
  // it need not hash the bytes again. Nothing happens when the range holds other bytes by
  // now (checked out again, or gone).
  void note_checksum(std::uint64_t offset, const std::uint8_t* data, const Checksum& sum);
  // Writes every buffered page (no sync) and moves the pages into the read cache.
  Result<void> flush_buffer();
  // flush_buffer, then sync: the only durability point.
  Result<void> flush();
  // Sync without writing the buffer (makes a change of the file length durable).
  Result<void> sync_data();
  // Drops the read cache's copy of the range at `offset`, whatever its length.
  void forget(std::uint64_t offset);
  void forget_all();
  // Drops one range from the write buffer without writing it.
  Result<void> drop_pending_write(std::uint64_t offset);
  // Drops the read cache's copies of ranges that reach past `len`, then truncates or
  // extends the file. Nothing else can be stale: below `len` the bytes stay the same.
  Result<void> resize(std::uint64_t len);
  // Makes a newly created file's directory entry durable.
  Result<void> sync_directory();

  bool io_failed() const noexcept { return file_.io_failed(); }
  std::uint64_t read_cache_bytes() const noexcept { return read_cache_bytes_.load(); }
  std::uint64_t write_buffer_bytes() const noexcept { return write_buffer_->bytes.load(); }

 private:
  // A range for the read cache: its bytes, the checksum they were checked against (the
  // pending checksum when none: no check ever expects that one, as an uncommitted page
  // has nothing to be checked against) and its priority.
  struct CachedRange {
    PageBytes bytes;
    Checksum checked = kPendingChecksum;
    PagePriority priority = PagePriority::High;

    CachedRange(PageBytes b, PagePriority p) noexcept : bytes(std::move(b)), priority(p) {}
    CachedRange(PageBytes b, Checksum sum, PagePriority p) noexcept : bytes(std::move(b)), checked(sum), priority(p) {}
  };
  static bool checked_against(const PageBytes& bytes, const Checksum& expected) noexcept {
    return bytes.checked() == expected;
  }

  // The ranges of one shard by offset: an open-addressing table with linear probing whose
  // slots hold the offset and the buffer only (the checksum a range was checked against
  // lies in the buffer's own header, beside the bytes a hit reads next), so that the
  // table stays small and a hit reads one line of it. Removal shifts the entries behind
  // the hole back, so no tombstones build up.
  class RangeTable {
   public:
    RangeTable() = default;
    RangeTable(const RangeTable&) = delete;
    RangeTable& operator=(const RangeTable&) = delete;

    std::size_t size() const noexcept { return count_; }
    PageBytes* find(std::uint64_t offset) noexcept {
      if (count_ == 0) return nullptr;
      for (std::size_t i = home(offset);; i = (i + 1) & mask_) {
        Slot& slot = slots_[i];
        if (!slot.bytes) return nullptr;
        if (slot.offset == offset) return &slot.bytes;
      }
    }
    const PageBytes* find(std::uint64_t offset) const noexcept {
      return const_cast<RangeTable*>(this)->find(offset);
    }
    // The offset must not be in the table, and the bytes must not be empty.
    void insert(std::uint64_t offset, PageBytes bytes);
    // Takes the range out; empty when there is none.
    PageBytes take(std::uint64_t offset) noexcept;
    void swap(RangeTable& other) noexcept {
      std::swap(slots_, other.slots_);
      std::swap(capacity_, other.capacity_);
      std::swap(mask_, other.mask_);
      std::swap(shift_, other.shift_);
      std::swap(count_, other.count_);
    }
    template <class F>
    void for_each(F&& visit) const {
      for (std::size_t i = 0; i < capacity_; ++i) {
        if (slots_[i].bytes) visit(slots_[i].offset, slots_[i].bytes);
      }
    }

   private:
    // Empty bytes: a free slot.
    struct Slot {
      std::uint64_t offset = 0;
      PageBytes bytes;
    };
    std::size_t home(std::uint64_t offset) const noexcept {
      // Fibonacci hashing spreads the evenly spaced offsets of a shard over the table.
      return static_cast<std::size_t>((offset * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }
    void grow();

    std::unique_ptr<Slot[]> slots_;
    std::size_t capacity_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 63;
    std::size_t count_ = 0;
  };

  // A shard: its ranges by offset, and per priority the offsets in ascending order, for
  // eviction (lowest offset first) and for dropping the ranges past a new end of file.
  // The ordered sets are touched only when a range enters or leaves the shard.
  struct Shard {
    std::shared_mutex mutex;
    RangeTable ranges;
    std::set<std::uint64_t> high;
    std::set<std::uint64_t> low;

    std::set<std::uint64_t>& order_of(PagePriority priority) noexcept {
      return priority == PagePriority::Low ? low : high;
    }
  };

  Shard& shard_for(std::uint64_t offset) noexcept { return shards_[offset % kShards]; }
  // Under the shard's lock: takes the read cache's copy of `offset` out (empty if none).
  PageBytes take_cached(Shard& shard, std::uint64_t offset) noexcept;
  // Under the shard's lock: puts a copy into the read cache (the offset must be free).
  void insert_cached(Shard& shard, std::uint64_t offset, CachedRange range);
  // Under the shard's lock: removes a range that is there; gives its length.
  std::uint64_t remove_cached(Shard& shard, std::uint64_t offset) noexcept;
  // Under the shard's lock: drops the offset from the eviction order.
  static void unorder(Shard& shard, std::uint64_t offset) noexcept {
    if (shard.low.erase(offset) == 0) shard.high.erase(offset);
  }
  // A cached copy that has not been checked against `check`: checked without the lock,
  // then marked in the cache if it is still there.
  Result<PageBytes> check_cached(Shard& shard, std::uint64_t offset, PageBytes bytes, const RangeCheck& check);
  // Frees room in the write buffer; called with its mutex held.
  Result<void> evict_write_buffer(std::uint64_t wanted);
  // With the write buffer's mutex held: a range just written to the file replaces the
  // read cache's copy of it, where the budget leaves room.
  void cache_written(std::uint64_t offset, BufferedRange range, PagePriority priority);
  // With the write buffer's mutex held: writes `parts` one after the other from `offset`,
  // leaving out the zeros they end with where the file is known to hold zeros already.
  Result<void> write_out(std::uint64_t offset, std::span<const ByteView> parts);
  // A buffer that only the caller holds: `bytes` itself when unique, else a copy (and
  // `bytes` is let go). On failure `bytes` is untouched.
  static Result<PageBytes> exclusive(PageBytes&& bytes);

  // Under each shard's lock in turn: drops copies of ranges that reach past `len`.
  void forget_beyond(std::uint64_t len);

  LatchingStorage file_;
  std::uint64_t page_size_;
  std::uint64_t max_read_cache_bytes_;
  std::uint64_t max_write_buffer_bytes_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::uint64_t> read_cache_bytes_{0};
  // The longest range ever put in the read cache: a range ending past an offset starts
  // less than this before it.
  std::atomic<std::uint64_t> longest_cached_{0};
  // Where the file is known to hold nothing but zeros: what this cached file extended it
  // by, and the zeros that long runs it wrote end with, less whatever it wrote over them
  // since (no such place is known at first). Disjoint ranges, start to end. Guarded by
  // the write buffer's mutex; resize takes it to change them.
  std::map<std::uint64_t, std::uint64_t> known_zeros_;
  void mark_zeros(std::uint64_t from, std::uint64_t to);
  void mark_written(std::uint64_t from, std::uint64_t to);
  bool known_zero(std::uint64_t from, std::uint64_t to) const;
  std::shared_ptr<WriteBuffer> write_buffer_;
};

}  // namespace nesk
