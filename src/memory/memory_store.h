// The `MemoryDB` store: a hash map of strings in process memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/large_pages.h"
#include "common/store_error.h"
#include "common/utf8.h"

namespace tarnwell {

class MemoryStore {
 public:
  static Result<std::unique_ptr<MemoryStore>> create();
  MemoryStore();

  // The value as a view into the map, valid until the map next changes: the class surface
  // turns it into a JavaScript string at once, before any JavaScript can run.
  Result<std::optional<StoredText>> get(std::string_view key);
  Result<void> set(std::string_view key, std::string_view value);
  Result<void> remove(std::string_view key);
  // The selected keys as views into the map, valid until the map next changes: the class
  // surface turns them all into JavaScript strings before any JavaScript can run (filling
  // the array can), sparing a copy of every key.
  Result<std::vector<StoredText>> findKeys(std::string_view key,
                                           std::optional<std::string_view> not_key);
  Result<void> close();

 private:
  // One allocation per pair: this header, the key's bytes, then room for the value. A lookup
  // goes from its index slot straight to the pair and finds key and value side by side, so
  // that a get waits for two cache misses in a row (slot, pair), not three.
  struct Pair {
    std::uint32_t key_size;
    std::uint32_t value_size;
    std::uint32_t value_room;  // bytes for the value; a longer one moves the pair
    std::uint32_t entry;       // where entries_ holds it
    bool key_ascii;
    bool value_ascii;

    char* key_bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* key_bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    std::string_view key() const noexcept { return {key_bytes(), key_size}; }
    std::string_view value() const noexcept { return {key_bytes() + key_size, value_size}; }
  };
  struct FreePair {
    void operator()(Pair* pair) const noexcept { ::operator delete(pair); }
  };
  using PairPtr = std::unique_ptr<Pair, FreePair>;
  // A new pair, or none when a size does not fit its header.
  static PairPtr make_pair(std::string_view key, std::string_view value, std::uint32_t entry);

  // `pair` is null in an empty slot; `hash` is the key's whole hash, whose upper half rules
  // out most other keys without touching their pair and whose lower bits give the home slot
  // when a removal shifts a probe run.
  struct Slot {
    std::uint64_t hash = 0;
    Pair* pair = nullptr;
  };
  static constexpr std::size_t kNotFound = SIZE_MAX;

  std::uint64_t hash_of(std::string_view key) const noexcept;
  std::size_t find_slot(std::string_view key, std::uint64_t hash) const noexcept;
  void make_room_for(std::size_t entries);
  void insert_slot(Pair* pair, std::uint64_t hash) noexcept;
  void erase_slot(std::size_t slot) noexcept;

  // Keys come from callers: a seed of its own per store keeps crafted keys from piling
  // into one probe run.
  std::uint64_t seed_;
  // Every pair once, in the order of insertion (the last moves into a removed one's place),
  // so that findKeys walks the pairs in about the order they lie in memory.
  std::vector<PairPtr> entries_;
  std::vector<Slot, LargePageAllocator<Slot>> slots_;  // empty or a power of two, at most three quarters in use
};

}  // namespace tarnwell
