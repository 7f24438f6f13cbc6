// The `MemoryDB` store: a hash map of strings in process memory.
#pragma once

#include <cstdint>
#include <cstring>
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
  ~MemoryStore();
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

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
  // The pairs live in the cells of an open-addressed table, found by linear probing from
  // the home cell of the key's seeded hash. A control byte per cell, in an array of its own
  // that stays in the processor's cache, says whether the cell is in use and holds seven
  // bits of its key's hash, so a lookup reads only the cell of its key: one cache miss for a
  // pair that fits its cell, where an index pointing elsewhere costs two in a row. All cells
  // have one size, chosen from the sizes of the pairs whenever the table grows; a pair too
  // large for it lives in an allocation of its own that the cell points at. A third array
  // holds the first eight bytes of each key, so that findKeys reads the cells of only the
  // keys that may start with its pattern's literal prefix.
  //
  // A cell: flags (inline, key ASCII, value ASCII), then for an inline pair the key's and
  // the value's lengths in one byte each and their bytes; otherwise, eight bytes on, the
  // address of its Spilled pair.
  struct Spilled {
    std::uint32_t key_size;
    std::uint32_t value_size;
    std::uint32_t value_room;  // bytes for the value; a longer one moves the pair
    const char* key_bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
    char* key_bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  struct Table {
    std::uint8_t* control = nullptr;  // cell_count bytes: 0 for empty, else 0x80 | tag
    char* cells = nullptr;            // cell_count * cell_size bytes
    std::uint64_t* heads = nullptr;   // each key's first eight bytes: findKeys tests prefixes here
    std::size_t cell_count = 0;       // 0 or a power of two
    std::size_t cell_size = 0;
    std::size_t used = 0;     // cells holding a pair
    std::size_t removed = 0;  // cells marked removed, which probes pass over
  };

  std::uint64_t hash_of(std::string_view key) const noexcept;
  char* cell(const Table& t, std::size_t i) const noexcept { return t.cells + i * t.cell_size; }
  static std::string_view key_of(const char* cell) noexcept;
  static std::string_view value_of(const char* cell) noexcept;
  static Spilled* spilled(const char* cell) noexcept;
  std::size_t find(std::string_view key, std::uint64_t hash) const noexcept;
  // Writes the pair into a cell: inline when `spill` is null, else as the address of `spill`,
  // which already holds it.
  static void write_cell(char* cell, std::string_view key, std::string_view value, bool key_ascii,
                         bool value_ascii, Spilled* spill) noexcept;
  static Spilled* make_spilled(std::string_view key, std::string_view value);
  // Makes room for one more pair, which takes `incoming_bytes` inline (0: it cannot).
  void grow_for(std::size_t incoming_bytes);
  static void release(Table& t) noexcept;

  // Keys come from callers: a seed of its own per store keeps crafted keys from piling
  // into one probe run.
  std::uint64_t seed_;
  Table table_;
};

}  // namespace tarnwell
