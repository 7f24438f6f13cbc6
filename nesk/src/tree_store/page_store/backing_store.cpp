// The database file under the page cache (FileBackend: open with an exclusive lock,
// positional reads and writes, length, data sync) and LatchingStorage, which keeps the first
// failure.
#include "tree_store/page_store/backing_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace nesk {

namespace {

// Call this before anything else that may set errno. Where a close comes in between, open and
// sync_directory save errno first and build the error from the saved number.
IoError last_error() { return IoError::from_errno(errno); }

// Gives the directory whose entry sync_directory must flush: "/data/a.db" gives "/data", and a
// bare "a.db" gives ".". For "/a.db" the slash is at 0, so the cut would leave an empty string;
// the root is returned instead.
std::string parent_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// ---- FileBackend ----

Expected<std::unique_ptr<FileBackend>, DatabaseOpenError> FileBackend::open(const std::string& path) {
  int fd;
  do {
    // O_CREAT makes a missing file, but there is no O_TRUNC: the lock is not held yet, and another
    // process may be using the contents.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(DatabaseOpenError(PageStoreError(last_error())));

  // flock locks belong to the open file description, so they also exclude a second open
  // of the same file inside this process (record locks would not).
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once instead of waiting for its owner.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The close below may overwrite errno, so the reason for the refusal is kept first.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EAGAIN) {
      return unexpected(DatabaseOpenError(DatabaseOpenError::DatabaseAlreadyOpen{}));
    }
    return unexpected(DatabaseOpenError(PageStoreError(IoError::from_errno(err))));
  }
  // From here the descriptor and its lock belong to the object, and the destructor gives up both.
  return std::unique_ptr<FileBackend>(new FileBackend(fd, path));
}

FileBackend::~FileBackend() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

IoResult<std::uint64_t> FileBackend::len() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// Fills the whole buffer or fails; after a failure part of it may already be overwritten. If 4096
// bytes are wanted at 8192 and pread gives 1000, the next turn asks for 3096 at 9192.
IoResult<void> FileBackend::read(std::uint64_t offset, MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // Zero means the file ended while bytes were still wanted, so a read past the end is an error,
    // not a short result.
    if (n == 0) return unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> FileBackend::write(std::uint64_t offset, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // Without this check a call that makes no progress would loop forever.
    if (n == 0) return unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> FileBackend::write_gathered(std::uint64_t offset, std::span<const ByteView> parts) {
  // As many parts as one call takes; a short write goes on from where it stopped.
  constexpr std::size_t kMaxParts = 1024;
  iovec vectors[kMaxParts];
  std::size_t next = 0;    // the first part not yet in a call
  std::size_t skip = 0;    // bytes of parts[next] written already
  while (next < parts.size()) {
    std::size_t count = 0;
    std::size_t total = 0;
    for (std::size_t i = next; i < parts.size() && count < kMaxParts; ++i, ++count) {
      const std::size_t from = i == next ? skip : 0;
      // iovec has no const form; pwritev only reads through the pointer.
      vectors[count].iov_base = const_cast<std::uint8_t*>(parts[i].data() + from);
      vectors[count].iov_len = parts[i].size() - from;
      total += vectors[count].iov_len;
    }
    if (total == 0) break;
    ssize_t n = ::pwritev(fd_, vectors, static_cast<int>(count), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) return unexpected(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Steps over the parts the call finished. With parts of 100, 50 and 200 bytes and 120 written,
    // the first is used up, 20 bytes remain, and the next call starts at byte 20 of the second.
    // Empty parts are passed even when nothing remains.
    while (next < parts.size() && left >= parts[next].size() - skip) {
      left -= parts[next].size() - skip;
      skip = 0;
      ++next;
    }
    // Added, not assigned: a second short write may end inside the same part, whose earlier bytes
    // still count.
    skip += left;
  }
  return {};
}

// Growing the file makes the new range read as zeros; shrinking it drops the tail.
IoResult<void> FileBackend::set_len(std::uint64_t len) {
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    if (errno != EINTR) return unexpected(last_error());
  }
  return {};
}

IoResult<void> FileBackend::sync_data() {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return unexpected(last_error());
  }
  return {};
}

// Syncing a file does not make its name durable. A newly created file could be missing after a
// crash unless its directory is synced too.
IoResult<void> FileBackend::sync_directory() {
  int dir;
  do {
    dir = ::open(parent_directory(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir < 0 && errno == EINTR);
  if (dir < 0) return unexpected(last_error());
  int rc;
  do {
    rc = ::fsync(dir);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(dir);
  if (rc != 0) return unexpected(IoError::from_errno(err));
  return {};
}

// ---- LatchingStorage ----

template <class T>
Result<T> LatchingStorage::latch(IoResult<T> r) {
  // Passes a success through and turns an IoError into a PageStoreError. The flag is set before
  // the error is returned, and nothing here clears it, so the caller sees the real cause once and
  // later calls get PreviousIo.
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*r);
    }
  }
  io_failed_.store(true, std::memory_order_release);
  return unexpected(PageStoreError(std::move(r).error()));
}

// A macro, because the call must run only after the flag check; as a function argument it would
// reach the store before the check.
#define NESK_LATCHED(call)                                                        \
  do {                                                                            \
    if (io_failed()) return unexpected(PageStoreError(PageStoreError::PreviousIo{})); \
    return latch(call);                                                           \
  } while (0)

Result<std::uint64_t> LatchingStorage::len() { NESK_LATCHED(store_->len()); }
Result<void> LatchingStorage::read(std::uint64_t offset, MutableByteView out) {
  NESK_LATCHED(store_->read(offset, out));
}
Result<void> LatchingStorage::set_len(std::uint64_t len) { NESK_LATCHED(store_->set_len(len)); }
Result<void> LatchingStorage::sync_data() { NESK_LATCHED(store_->sync_data()); }
Result<void> LatchingStorage::write(std::uint64_t offset, ByteView bytes) {
  NESK_LATCHED(store_->write(offset, bytes));
}
Result<void> LatchingStorage::write_gathered(std::uint64_t offset, std::span<const ByteView> parts) {
  NESK_LATCHED(store_->write_gathered(offset, parts));
}
Result<void> LatchingStorage::sync_directory() { NESK_LATCHED(store_->sync_directory()); }

#undef NESK_LATCHED

}  // namespace nesk
