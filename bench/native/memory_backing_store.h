// A file in memory for the engine's micro-benchmarks, so that commits are not paced by a
// disk.
#pragma once

#include <cstring>
#include <mutex>
#include <vector>

#include "tree_store/page_store/backing_store.h"

namespace nesk::bench {

// Keeps the file as one growable byte vector. A mutex serialises reads, writes and length changes,
// so threads may share a store; syncing does nothing, and the contents vanish with the object.
class MemoryBackingStore final : public BackingStore {
 public:
  IoResult<std::uint64_t> len() override {
    std::lock_guard lock(mutex_);
    return bytes_.size();
  }
  IoResult<void> read(std::uint64_t offset, MutableByteView out) override {
    std::lock_guard lock(mutex_);
    // The offset is tested first so that the subtraction cannot wrap. With 4,096 bytes held,
    // reading 10 at 4,090 fails because only 6 remain.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      return unexpected(IoError::unexpected_eof());
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
  }
  IoResult<void> set_len(std::uint64_t len) override {
    std::lock_guard lock(mutex_);
    bytes_.resize(len, 0);
    return {};
  }
  IoResult<void> sync_data() override { return {}; }
  IoResult<void> write(std::uint64_t offset, ByteView bytes) override {
    std::lock_guard lock(mutex_);
    // A write past the end grows the file, and any gap before the offset reads as zeros.
    if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size(), 0);
    std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace nesk::bench
