// The engine tests' storages: the in-memory file that records and fails calls, and the
// power-loss file, whose unsynced changes a crash loses, keeps or tears.
#include "test_storage.h"

#include <algorithm>
#include <cerrno>
#include <new>

namespace nesk::testing {

namespace {

// Implements two in-memory files behind the BackingStore calls, sharing the helpers that copy
// bytes in and out. In both, each call takes the file's mutex and then asks one gate, record or
// power_fails, whether to fail before it touches any data, so a failed call changes no bytes.
// MemoryStore works on a single byte vector and logs its calls. PowerLossStore applies a change to
// the current bytes at once and also queues it as pending until sync_data makes it durable. The
// image functions replay that queue, in order, over the durable bytes to build what a disk might
// hold.
IoResult<void> read_from(const std::vector<std::uint8_t>& bytes, std::uint64_t offset,
                         MutableByteView out) {
  // The offset is compared first so that the subtraction can't wrap. In a file of 10 bytes, 3
  // bytes at offset 8 fail because only 2 are left, while an empty read at offset 10 succeeds.
  if (offset > bytes.size() || out.size() > bytes.size() - offset) {
    return unexpected(IoError::unexpected_eof());
  }
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return {};
}

void write_to(std::vector<std::uint8_t>& bytes, std::uint64_t offset, ByteView data) {
  // The file grows but never shrinks here, and a gap is filled with zeros: 2 bytes written at
  // offset 6 of a 4-byte file make it 8 bytes long, with bytes 4 and 5 zero.
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A write that survives a crash, on a disk image: bytes past the image's end are lost
// with the extension they were written into, when that extension did not survive.
void write_surviving(std::vector<std::uint8_t>& image, std::uint64_t offset, ByteView data) {
  if (offset >= image.size()) return;
  // The data is cut at the image's end, so write_to can't grow the image: 5 bytes at offset 8 of a
  // 10-byte image leave only the first 2.
  write_to(image, offset, data.first(std::min<std::uint64_t>(data.size(), image.size() - offset)));
}

}  // namespace

const char* op_name(StoreOp op) {
  switch (op) {
    case StoreOp::Len: return "len";
    case StoreOp::Read: return "read";
    case StoreOp::SetLen: return "set_len";
    case StoreOp::SyncData: return "sync_data";
    case StoreOp::Write: return "write";
    case StoreOp::SyncDirectory: return "sync_directory";
  }
  return "?";
}

std::string to_string(const StoreEvent& e) {
  return std::string(op_name(e.op)) + "(" + std::to_string(e.offset) + ", " + std::to_string(e.len) + ")";
}

// ---- MemoryStore ----

std::pair<std::unique_ptr<BackingStore>, std::shared_ptr<MemoryFile>> MemoryStore::create(
    std::vector<std::uint8_t> initial) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes = std::move(initial);
  return {std::make_unique<MemoryStore>(file), file};
}

bool MemoryStore::record(StoreEvent e) {
  // The call is logged before the failure check, so a failed call appears among the events too.
  file_->events.push_back(e);
  if (file_->fail_at == 0 || e.op != file_->fail_op) return false;
  // Only calls of fail_op are counted, and exactly one fails. With fail_at 2 the first passes, the
  // second fails, and the third passes again because seen has moved on to 3.
  if (++file_->seen != file_->fail_at) return false;
  // The exception leaves through the calling store method, whose lock_guard releases the mutex on
  // the way.
  if (file_->fail_by_throwing) throw std::bad_alloc();
  return true;
}

IoResult<std::uint64_t> MemoryStore::len() {
  std::lock_guard lock(file_->mutex);
  if (record({StoreOp::Len})) return unexpected(IoError::from_errno(file_->fail_errno));
  return file_->bytes.size();
}

IoResult<void> MemoryStore::read(std::uint64_t offset, MutableByteView out) {
  std::lock_guard lock(file_->mutex);
  if (record({StoreOp::Read, offset, out.size()})) return unexpected(IoError::from_errno(file_->fail_errno));
  return read_from(file_->bytes, offset, out);
}

IoResult<void> MemoryStore::set_len(std::uint64_t len) {
  std::lock_guard lock(file_->mutex);
  if (record({StoreOp::SetLen, len})) return unexpected(IoError::from_errno(file_->fail_errno));
  // Shrinking drops the tail for good; growing again later gives zeros, not the old bytes.
  file_->bytes.resize(len, 0);
  return {};
}

IoResult<void> MemoryStore::sync_data() {
  std::lock_guard lock(file_->mutex);
  if (record({StoreOp::SyncData})) return unexpected(IoError::from_errno(file_->fail_errno));
  return {};
}

IoResult<void> MemoryStore::write(std::uint64_t offset, ByteView bytes) {
  std::lock_guard lock(file_->mutex);
  if (record({StoreOp::Write, offset, bytes.size()})) return unexpected(IoError::from_errno(file_->fail_errno));
  write_to(file_->bytes, offset, bytes);
  return {};
}

IoResult<void> MemoryStore::sync_directory() {
  std::lock_guard lock(file_->mutex);
  if (record({StoreOp::SyncDirectory})) return unexpected(IoError::from_errno(file_->fail_errno));
  return {};
}

// ---- PowerLossFile ----

std::vector<std::uint8_t> PowerLossFile::image_after_crash(std::mt19937_64& rng) {
  std::lock_guard lock(mutex);
  // Works on a copy and leaves the queue alone, so one crash can be asked for several different
  // images.
  std::vector<std::uint8_t> image = durable;
  for (const Pending& p : pending) {
    // Each change draws its fate independently, so a later write can survive while an earlier one
    // is lost.
    switch (rng() % 3) {
      case 0: break;  // lost
      case 1:         // kept
        if (p.is_set_len) {
          image.resize(p.offset, 0);
        } else {
          write_surviving(image, p.offset, p.bytes);
        }
        break;
      case 2:  // a write torn after some prefix; a length change simply kept
        if (p.is_set_len) {
          image.resize(p.offset, 0);
        } else if (!p.bytes.empty()) {
          // The prefix is 0 to size - 1 bytes long, so a torn write loses at least its last byte.
          // The check for empty bytes above also keeps this modulo from dividing by zero.
          std::size_t keep = rng() % p.bytes.size();
          write_surviving(image, p.offset, ByteView(p.bytes.data(), keep));
        }
        break;
    }
  }
  return image;
}

std::vector<std::uint8_t> PowerLossFile::image_with_all_pending() {
  std::lock_guard lock(mutex);
  std::vector<std::uint8_t> image = durable;
  for (const Pending& p : pending) {
    if (p.is_set_len) {
      image.resize(p.offset, 0);
    } else {
      // Nothing is cut at the end here, unlike after a crash: every earlier extension was kept, so
      // writes past the old end count in full.
      write_to(image, p.offset, p.bytes);
    }
  }
  return image;
}

std::vector<std::uint8_t> PowerLossFile::image_with_none_pending() {
  std::lock_guard lock(mutex);
  return durable;
}

// ---- PowerLossStore ----

std::pair<std::unique_ptr<BackingStore>, std::shared_ptr<PowerLossFile>> PowerLossStore::create(
    std::vector<std::uint8_t> initial) {
  auto file = std::make_shared<PowerLossFile>();
  // Copied before the move below empties initial. Both images start out equal, with nothing
  // pending.
  file->durable = initial;
  file->current = std::move(initial);
  return {std::make_unique<PowerLossStore>(file), file};
}

// Counts the call, then decides whether it fails. With crash_after 2, two calls succeed and the
// third sets crashed, after which each call fails. Refused calls are counted in calls as well.
bool PowerLossStore::power_fails() {
  ++file_->calls;
  if (file_->crashed) return true;
  if (file_->crash_after < 0) return false;
  if (file_->crash_after == 0) {
    file_->crashed = true;
    return true;
  }
  --file_->crash_after;
  return false;
}

IoResult<std::uint64_t> PowerLossStore::len() {
  std::lock_guard lock(file_->mutex);
  if (power_fails()) return unexpected(IoError::from_errno(EIO));
  return file_->current.size();
}

IoResult<void> PowerLossStore::read(std::uint64_t offset, MutableByteView out) {
  std::lock_guard lock(file_->mutex);
  if (power_fails()) return unexpected(IoError::from_errno(EIO));
  return read_from(file_->current, offset, out);
}

IoResult<void> PowerLossStore::set_len(std::uint64_t len) {
  std::lock_guard lock(file_->mutex);
  if (power_fails()) return unexpected(IoError::from_errno(EIO));
  file_->current.resize(len, 0);
  file_->pending.push_back({true, len, {}});
  return {};
}

IoResult<void> PowerLossStore::sync_data() {
  std::lock_guard lock(file_->mutex);
  if (power_fails()) return unexpected(IoError::from_errno(EIO));
  // The durable bytes and the queue must change together: a change left pending would be replayed
  // over bytes that already contain it. A sync that fails returns above and leaves both as they
  // were.
  file_->durable = file_->current;
  file_->pending.clear();
  return {};
}

IoResult<void> PowerLossStore::write(std::uint64_t offset, ByteView bytes) {
  std::lock_guard lock(file_->mutex);
  if (power_fails()) return unexpected(IoError::from_errno(EIO));
  write_to(file_->current, offset, bytes);
  // The bytes are copied because the view belongs to the caller, while the queue must hold them
  // until the next sync.
  file_->pending.push_back({false, offset, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
  return {};
}

}  // namespace nesk::testing
