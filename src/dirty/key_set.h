// A set of keys seen during one scan of the log: open addressing with linear probing over
// views whose bytes the caller keeps alive. A scan may meet millions of distinct keys, and
// a node per key (malloc, pointer chase) would cost more than reading their lines.
#pragma once

// Compiled in from the header: no library to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwell::dirty {

class KeySet {
 public:
  // Every call takes the key's hash, computed once per key by the caller. The keys come
  // from the log, which anyone may write: a seed of the scan's own keeps crafted keys from
  // piling into one probe run.
  static std::uint64_t hash(std::string_view key, std::uint64_t seed) noexcept {
    return XXH3_64bits_withSeed(key.data(), key.size(), seed);
  }

  bool contains(std::string_view key, std::uint64_t h) const noexcept {
    return find(key, h) != nullptr;
  }

  // Adds a key known to be absent; `key` must stay valid as long as the set.
  void insert_absent(std::string_view key, std::uint64_t h) {
    if ((count_ + 1) * 4 > slots_.size() * 3) grow();
    place(Slot{key.data(), key.size(), h});
    ++count_;
  }

 private:
  // A slot is empty by its size, never by its pointer: a kept key may be empty, and the
  // view of an empty key may hold any pointer, null included.
  static constexpr std::size_t kEmpty = SIZE_MAX;
  struct Slot {
    const char* data = nullptr;
    std::size_t size = kEmpty;
    std::uint64_t hash = 0;
    bool empty() const noexcept { return size == kEmpty; }
  };

  const Slot* find(std::string_view key, std::uint64_t h) const noexcept {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.empty()) return nullptr;
      if (s.hash == h && std::string_view(s.data, s.size) == key) return &s;
    }
  }

  void place(const Slot& slot) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (!slots_[i].empty()) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old) {
      if (!s.empty()) place(s);
    }
  }

  std::vector<Slot> slots_;  // empty or a power of two, at most three quarters full
  std::size_t count_ = 0;
};

}  // namespace tarnwell::dirty
