// The storage under the page cache: the database file itself (FileBackend) or a stand-in,
// and LatchingStorage, which turns the first failure into a permanent one.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "types.h"

namespace nesk {

class BackingStore {
 public:
  virtual ~BackingStore() = default;

  virtual IoResult<std::uint64_t> len() = 0;
  // Fills `out` completely from `offset`; a range past the end of the file is an error.
  virtual IoResult<void> read(std::uint64_t offset, MutableByteView out) = 0;
  // Truncates or extends; extended bytes read as zeros.
  virtual IoResult<void> set_len(std::uint64_t len) = 0;
  // Makes every write so far durable.
  virtual IoResult<void> sync_data() = 0;
  virtual IoResult<void> write(std::uint64_t offset, ByteView bytes) = 0;
  // Writes `parts` one after the other from `offset`, in one write: here joined in one
  // buffer, while a file hands them to the system as they lie.
  virtual IoResult<void> write_gathered(std::uint64_t offset, std::span<const ByteView> parts) {
    if (parts.size() == 1) return write(offset, parts[0]);
    std::vector<std::uint8_t> joined;
    for (ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
    return write(offset, ByteView(joined.data(), joined.size()));
  }
  // Makes the file's existence durable (a newly created file survives a power loss).
  virtual IoResult<void> sync_directory() { return {}; }
};

// A file on disk, locked exclusively for as long as this object lives.
class FileBackend final : public BackingStore {
 public:
  // Opens the file for reading and writing, creating it (mode 0666 less the umask) if it
  // is missing, and takes an exclusive whole-file lock without waiting. The lock belongs
  // to this open file, so a second open of the same file, in this process or another,
  // fails with DatabaseAlreadyOpen.
  static Expected<std::unique_ptr<FileBackend>, DatabaseOpenError> open(const std::string& path);

  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  IoResult<std::uint64_t> len() override;
  IoResult<void> read(std::uint64_t offset, MutableByteView out) override;
  IoResult<void> set_len(std::uint64_t len) override;
  IoResult<void> sync_data() override;
  IoResult<void> write(std::uint64_t offset, ByteView bytes) override;
  IoResult<void> write_gathered(std::uint64_t offset, std::span<const ByteView> parts) override;
  IoResult<void> sync_directory() override;

 private:
  FileBackend(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};

// A BackingStore that fails every call with PreviousIo once one call has failed, so that
// nothing is written after an I/O error left the file in an unknown state.
class LatchingStorage {
 public:
  explicit LatchingStorage(std::unique_ptr<BackingStore> store) : store_(std::move(store)) {}

  Result<std::uint64_t> len();
  Result<void> read(std::uint64_t offset, MutableByteView out);
  Result<void> set_len(std::uint64_t len);
  Result<void> sync_data();
  Result<void> write(std::uint64_t offset, ByteView bytes);
  Result<void> write_gathered(std::uint64_t offset, std::span<const ByteView> parts);
  Result<void> sync_directory();

  bool io_failed() const noexcept { return io_failed_.load(std::memory_order_acquire); }

 private:
  template <class T>
  Result<T> latch(IoResult<T> r);

  std::unique_ptr<BackingStore> store_;
  std::atomic<bool> io_failed_{false};
};

}  // namespace nesk
