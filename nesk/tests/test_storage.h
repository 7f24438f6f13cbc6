// BackingStores for the engine's own tests: an in-memory file that records every call
// and can fail a chosen call, and a power-loss simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tree_store/page_store/backing_store.h"

namespace nesk::testing {

enum class StoreOp { Len, Read, SetLen, SyncData, Write, SyncDirectory };
const char* op_name(StoreOp op);

struct StoreEvent {
  StoreOp op;
  std::uint64_t offset = 0;  // Read, Write; the new length for SetLen
  std::uint64_t len = 0;     // Read, Write
  friend bool operator==(const StoreEvent&, const StoreEvent&) = default;
};
std::string to_string(const StoreEvent& e);

// The shared state of an in-memory file; tests keep it to look at the bytes and the calls
// after handing the store to a CachedFile.
struct MemoryFile {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::vector<StoreEvent> events;
  // Fail the `fail_at`-th call (1-based, counted from when it was set) of `fail_op`.
  StoreOp fail_op = StoreOp::Write;
  std::uint64_t fail_at = 0;  // 0: never
  std::uint64_t seen = 0;
  int fail_errno = 5;  // EIO
  // The failing call throws std::bad_alloc instead, as memory running out inside it would.
  bool fail_by_throwing = false;

  void fail_nth(StoreOp op, std::uint64_t n, int err = 5) {
    std::lock_guard lock(mutex);
    fail_op = op;
    fail_at = n;
    seen = 0;
    fail_errno = err;
    fail_by_throwing = false;
  }
  void throw_at_nth(StoreOp op, std::uint64_t n) {
    fail_nth(op, n);
    std::lock_guard lock(mutex);
    fail_by_throwing = true;
  }
  std::vector<StoreEvent> take_events() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
  std::vector<std::uint8_t> snapshot() {
    std::lock_guard lock(mutex);
    return bytes;
  }
};

class MemoryStore final : public BackingStore {
 public:
  explicit MemoryStore(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  static std::pair<std::unique_ptr<BackingStore>, std::shared_ptr<MemoryFile>> create(
      std::vector<std::uint8_t> initial = {});

  IoResult<std::uint64_t> len() override;
  IoResult<void> read(std::uint64_t offset, MutableByteView out) override;
  IoResult<void> set_len(std::uint64_t len) override;
  IoResult<void> sync_data() override;
  IoResult<void> write(std::uint64_t offset, ByteView bytes) override;
  IoResult<void> sync_directory() override;

 private:
  // Records the call; true when it must fail (or throws, when the file says so).
  bool record(StoreEvent e);
  std::shared_ptr<MemoryFile> file_;
};

// A file whose writes and length changes since the last sync_data are not yet durable.
// After `crash_after` more calls the power goes: that call and every later one fail, and
// `image_after_crash` gives a file as the disk might hold it afterwards.
struct PowerLossFile {
  struct Pending {
    bool is_set_len = false;
    std::uint64_t offset = 0;  // the new length for a set_len
    std::vector<std::uint8_t> bytes;
  };

  std::mutex mutex;
  std::vector<std::uint8_t> durable;
  std::vector<std::uint8_t> current;  // what reads see
  std::vector<Pending> pending;
  std::int64_t crash_after = -1;  // calls left before the power fails; -1: never
  bool crashed = false;
  std::uint64_t calls = 0;

  // Each pending change is lost, kept, or (for a write) kept as a torn prefix. A lost
  // extension of the file takes the bytes written past the old end with it.
  std::vector<std::uint8_t> image_after_crash(std::mt19937_64& rng);
  // Every pending change kept, or every one lost.
  std::vector<std::uint8_t> image_with_all_pending();
  std::vector<std::uint8_t> image_with_none_pending();
};

class PowerLossStore final : public BackingStore {
 public:
  explicit PowerLossStore(std::shared_ptr<PowerLossFile> file) : file_(std::move(file)) {}
  static std::pair<std::unique_ptr<BackingStore>, std::shared_ptr<PowerLossFile>> create(
      std::vector<std::uint8_t> initial = {});

  IoResult<std::uint64_t> len() override;
  IoResult<void> read(std::uint64_t offset, MutableByteView out) override;
  IoResult<void> set_len(std::uint64_t len) override;
  IoResult<void> sync_data() override;
  IoResult<void> write(std::uint64_t offset, ByteView bytes) override;

 private:
  bool power_fails();  // with the mutex held
  std::shared_ptr<PowerLossFile> file_;
};

}  // namespace nesk::testing
