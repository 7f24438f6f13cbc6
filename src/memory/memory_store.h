// The `MemoryDB` store: a hash map of strings in process memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // The pairs lie side by side, so that findKeys walks memory in order instead of chasing
  // one node per key; an open-addressed index with linear probing finds them by key.
  struct Entry {
    std::string key;
    std::string value;
    std::uint64_t hash;
    bool key_ascii;
    bool value_ascii;
  };
  // `entry` is the index in entries_ plus one (0: empty); `tag` is the hash's upper half,
  // which rules out most other keys without touching their entry. `value` is where the
  // entry's value bytes were last seen: a lookup starts fetching them while it still
  // compares the key, instead of after. It is only a hint, never read through, and may be
  // stale (a short value lives inside its entry, which moves).
  struct Slot {
    std::uint32_t entry = 0;
    std::uint32_t tag = 0;
    const char* value = nullptr;
  };
  static constexpr std::size_t kNotFound = SIZE_MAX;

  std::uint64_t hash_of(std::string_view key) const noexcept;
  std::size_t find_slot(std::string_view key, std::uint64_t hash) const noexcept;
  std::size_t slot_of_entry(std::size_t entry) const noexcept;
  void make_room_for(std::size_t entries);
  void insert_slot(std::size_t entry) noexcept;
  void erase_slot(std::size_t slot) noexcept;

  // Keys come from callers: a seed of its own per store keeps crafted keys from piling
  // into one probe run.
  std::uint64_t seed_;
  std::vector<Entry> entries_;
  std::vector<Slot> slots_;  // empty or a power of two, at most three quarters in use
};

}  // namespace tarnwell
