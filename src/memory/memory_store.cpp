// The `MemoryDB` store's table: cells found through control bytes, seeded per store.
#include "memory/memory_store.h"

// Compiled in from the header: no library to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/large_pages.h"
#include "common/random_seed.h"
#include "pattern/key_pattern.h"

namespace tarnwell {

namespace {

constexpr std::uint8_t kEmpty = 0;
constexpr std::uint8_t kRemoved = 1;  // a removed pair's cell: probes go on past it
constexpr std::uint8_t kUsed = 0x80;  // with seven bits of the hash below

constexpr char kInline = 1;
constexpr char kKeyAscii = 2;
constexpr char kValueAscii = 4;

// An inline pair: flags, the two lengths, the bytes. A spilled one: flags, then its address
// eight bytes on.
constexpr std::size_t kInlineHeader = 3;
constexpr std::size_t kAddressAt = 8;
constexpr std::size_t kCellSizes[] = {32, 64, 128, 256};
constexpr std::size_t kMinCells = 16;

constexpr std::size_t kMaxTextBytes = UINT32_MAX;
constexpr const char* kTooLarge = "MemoryDB holds no key or value of 4 GiB or more";

std::uint8_t control_of(std::uint64_t hash) { return static_cast<std::uint8_t>(kUsed | (hash >> 57)); }

// The bytes a pair takes inline, or 0 when it cannot be inline in any cell.
std::size_t inline_bytes(std::size_t key_size, std::size_t value_size) {
  if (key_size > 255 || value_size > 255) return 0;
  return kInlineHeader + key_size + value_size;
}

bool fits(std::size_t cell_size, std::size_t key_size, std::size_t value_size) {
  const std::size_t need = inline_bytes(key_size, value_size);
  return need != 0 && need <= cell_size;
}

}  // namespace

MemoryStore::MemoryStore() : seed_(random_seed()) {}
MemoryStore::~MemoryStore() { release(table_); }

Result<std::unique_ptr<MemoryStore>> MemoryStore::create() {
  return std::make_unique<MemoryStore>();
}

std::uint64_t MemoryStore::hash_of(std::string_view key) const noexcept {
  return XXH3_64bits_withSeed(key.data(), key.size(), seed_);
}

MemoryStore::Spilled* MemoryStore::spilled(const char* cell) noexcept {
  Spilled* pair;
  std::memcpy(&pair, cell + kAddressAt, sizeof pair);
  return pair;
}

std::string_view MemoryStore::key_of(const char* cell) noexcept {
  if (cell[0] & kInline) return {cell + kInlineHeader, static_cast<unsigned char>(cell[1])};
  const Spilled* pair = spilled(cell);
  return {pair->key_bytes(), pair->key_size};
}

std::string_view MemoryStore::value_of(const char* cell) noexcept {
  if (cell[0] & kInline) {
    return {cell + kInlineHeader + static_cast<unsigned char>(cell[1]), static_cast<unsigned char>(cell[2])};
  }
  const Spilled* pair = spilled(cell);
  return {pair->key_bytes() + pair->key_size, pair->value_size};
}

namespace {

void free_spilled(void* pair) noexcept { ::operator delete(pair); }

}  // namespace

void MemoryStore::release(Table& t) noexcept {
  for (std::size_t i = 0; i < t.cell_count; ++i) {
    const char* c = t.cells + i * t.cell_size;
    if ((t.control[i] & kUsed) && !(c[0] & kInline)) free_spilled(spilled(c));
  }
  free_large(t.control, t.cell_count);
  free_large(t.cells, t.cell_count * t.cell_size);
  free_large(t.heads, t.cell_count * sizeof(std::uint64_t));
  t = Table{};
}

std::size_t MemoryStore::find(std::string_view key, std::uint64_t hash) const noexcept {
  const Table& t = table_;
  if (t.cell_count == 0) return SIZE_MAX;
  const std::size_t mask = t.cell_count - 1;
  std::size_t i = hash & mask;
  // The home cell and the next one hold most keys: they are fetched while the control bytes
  // are read.
  const char* home = cell(t, i);
  __builtin_prefetch(home);
  if (t.cell_size > 64) __builtin_prefetch(home + 64);
  if (i != mask) {
    __builtin_prefetch(home + t.cell_size);
    if (t.cell_size > 64) __builtin_prefetch(home + t.cell_size + 64);
  }
  const std::uint8_t want = control_of(hash);
  for (;; i = (i + 1) & mask) {
    const std::uint8_t c = t.control[i];
    if (c == kEmpty) return SIZE_MAX;
    if (c == want && key_of(cell(t, i)) == key) return i;
  }
}

// A pair's own allocation, for one too large for its cell.
MemoryStore::Spilled* MemoryStore::make_spilled(std::string_view key, std::string_view value) {
  auto* pair = static_cast<Spilled*>(::operator new(sizeof(Spilled) + key.size() + value.size()));
  *pair = Spilled{static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size()),
                  static_cast<std::uint32_t>(value.size())};
  if (!key.empty()) std::memcpy(pair->key_bytes(), key.data(), key.size());
  if (!value.empty()) std::memcpy(pair->key_bytes() + key.size(), value.data(), value.size());
  return pair;
}

void MemoryStore::write_cell(char* c, std::string_view key, std::string_view value, bool key_ascii,
                             bool value_ascii, Spilled* spill) noexcept {
  const char flags = static_cast<char>((key_ascii ? kKeyAscii : 0) | (value_ascii ? kValueAscii : 0));
  if (spill == nullptr) {
    c[0] = static_cast<char>(flags | kInline);
    c[1] = static_cast<char>(key.size());
    c[2] = static_cast<char>(value.size());
    if (!key.empty()) std::memcpy(c + kInlineHeader, key.data(), key.size());
    if (!value.empty()) std::memcpy(c + kInlineHeader + key.size(), value.data(), value.size());
    return;
  }
  c[0] = flags;
  std::memcpy(c + kAddressAt, &spill, sizeof spill);
}

// Rebuilds the table when one more pair would fill more than seven eighths of it (removed
// cells counted): twice as large when the live pairs alone would fill half of it, else at
// the same size without the removed cells. The cell size is chosen anew, the smallest that
// holds three quarters of the pairs (the next one included) inline. Everything that can fail
// to allocate does so before the old table changes.
void MemoryStore::grow_for(std::size_t incoming_bytes) {
  Table& old = table_;
  if (old.cell_count != 0 && (old.used + old.removed + 1) * 8 <= old.cell_count * 7) return;
  std::size_t count = kMinCells;
  if (old.cell_count != 0) count = (old.used + 1) * 16 > old.cell_count * 7 ? old.cell_count * 2 : old.cell_count;

  std::size_t fit[std::size(kCellSizes)] = {};
  auto tally = [&](std::size_t need) {
    for (std::size_t k = 0; k < std::size(kCellSizes); ++k) fit[k] += need != 0 && need <= kCellSizes[k] ? 1 : 0;
  };
  for (std::size_t i = 0; i < old.cell_count; ++i) {
    if (!(old.control[i] & kUsed)) continue;
    const char* c = cell(old, i);
    tally(inline_bytes(key_of(c).size(), value_of(c).size()));
  }
  tally(incoming_bytes);
  const std::size_t pairs = old.used + 1;
  std::size_t cell_size = kCellSizes[0];
  for (std::size_t k = 0; k < std::size(kCellSizes); ++k) {
    if (fit[k] * 4 >= pairs * 3) {
      cell_size = kCellSizes[k];
      break;
    }
  }

  Table fresh;
  fresh.cell_count = count;
  fresh.cell_size = cell_size;
  std::vector<Spilled*> made;       // for inline pairs that no longer fit
  std::vector<Spilled*> unneeded;   // spilled pairs that now fit inline
  try {
    fresh.control = static_cast<std::uint8_t*>(allocate_large(count));
    std::memset(fresh.control, kEmpty, count);
    fresh.cells = static_cast<char*>(allocate_large(count * cell_size));
    fresh.heads = static_cast<std::uint64_t*>(allocate_large(count * sizeof(std::uint64_t)));
    std::memset(fresh.heads, 0, count * sizeof(std::uint64_t));  // read, masked, for free cells too
    unneeded.reserve(old.used);
    made.reserve(old.used);
    for (std::size_t i = 0; i < old.cell_count; ++i) {
      if (!(old.control[i] & kUsed)) continue;
      const char* c = cell(old, i);
      if ((c[0] & kInline) && !fits(cell_size, key_of(c).size(), value_of(c).size())) {
        made.push_back(make_spilled(key_of(c), value_of(c)));
      }
    }
  } catch (...) {
    for (Spilled* p : made) free_spilled(p);
    free_large(fresh.control, count);
    free_large(fresh.cells, count * cell_size);
    free_large(fresh.heads, count * sizeof(std::uint64_t));
    throw;
  }
  std::size_t next_made = 0;
  const std::size_t mask = count - 1;
  for (std::size_t i = 0; i < old.cell_count; ++i) {
    if (!(old.control[i] & kUsed)) continue;
    const char* c = cell(old, i);
    const std::string_view key = key_of(c);
    const std::string_view value = value_of(c);
    const std::uint64_t hash = hash_of(key);
    std::size_t j = hash & mask;
    while (fresh.control[j] != kEmpty) j = (j + 1) & mask;
    Spilled* spill = nullptr;
    if (!fits(cell_size, key.size(), value.size())) {
      spill = (c[0] & kInline) ? made[next_made++] : spilled(c);
    } else if (!(c[0] & kInline)) {
      unneeded.push_back(spilled(c));
    }
    write_cell(cell(fresh, j), key, value, c[0] & kKeyAscii, c[0] & kValueAscii, spill);
    fresh.control[j] = control_of(hash);
    fresh.heads[j] = PrefixTest::head_of(key);
  }
  fresh.used = old.used;
  for (Spilled* p : unneeded) free_spilled(p);
  // The old cells' spilled pairs now belong to the new table, or were freed just above.
  free_large(old.control, old.cell_count);
  free_large(old.cells, old.cell_count * old.cell_size);
  free_large(old.heads, old.cell_count * sizeof(std::uint64_t));
  table_ = fresh;
}

Result<std::optional<StoredText>> MemoryStore::get(std::string_view key) {
  const std::size_t i = find(key, hash_of(key));
  if (i == SIZE_MAX) return std::optional<StoredText>();
  const char* c = cell(table_, i);
  return std::optional<StoredText>(StoredText{value_of(c), (c[0] & kValueAscii) != 0});
}

Result<void> MemoryStore::set(std::string_view key, std::string_view value) {
  if (key.size() > kMaxTextBytes || value.size() > kMaxTextBytes) return fail(kTooLarge);
  const std::uint64_t hash = hash_of(key);
  const bool value_ascii = is_ascii(value);
  std::size_t i = find(key, hash);
  if (i != SIZE_MAX) {
    char* c = cell(table_, i);
    const bool key_ascii = c[0] & kKeyAscii;
    Spilled* old = (c[0] & kInline) ? nullptr : spilled(c);
    if (fits(table_.cell_size, key.size(), value.size())) {
      write_cell(c, key, value, key_ascii, value_ascii, nullptr);
      if (old != nullptr) free_spilled(old);
      return {};
    }
    // A spilled value is replaced in place while it fits and leaves at most its own size (or
    // 64 bytes) of the room unused; else the pair moves to an allocation of the new size.
    if (old != nullptr && value.size() <= old->value_room &&
        old->value_room - value.size() <= std::max<std::size_t>(64, value.size())) {
      if (!value.empty()) std::memcpy(old->key_bytes() + old->key_size, value.data(), value.size());
      old->value_size = static_cast<std::uint32_t>(value.size());
      write_cell(c, key, value, key_ascii, value_ascii, old);
      return {};
    }
    Spilled* moved = make_spilled(key, value);
    write_cell(c, key, value, key_ascii, value_ascii, moved);
    if (old != nullptr) free_spilled(old);
    return {};
  }
  grow_for(inline_bytes(key.size(), value.size()));
  Spilled* spill = fits(table_.cell_size, key.size(), value.size()) ? nullptr : make_spilled(key, value);
  const std::size_t mask = table_.cell_count - 1;
  // The first cell that is not in use on the probe path: the key is known to be absent.
  for (i = hash & mask; table_.control[i] & kUsed; i = (i + 1) & mask) {
  }
  write_cell(cell(table_, i), key, value, is_ascii(key), value_ascii, spill);
  if (table_.control[i] == kRemoved) --table_.removed;
  table_.control[i] = control_of(hash);
  table_.heads[i] = PrefixTest::head_of(key);
  ++table_.used;
  return {};
}

Result<void> MemoryStore::remove(std::string_view key) {
  const std::size_t i = find(key, hash_of(key));
  if (i == SIZE_MAX) return {};
  const char* c = cell(table_, i);
  if (!(c[0] & kInline)) free_spilled(spilled(c));
  --table_.used;
  // A cell followed by an empty one ends every probe run through it, so it can be empty
  // too, and so can the removed cells right before it.
  const std::size_t mask = table_.cell_count - 1;
  if (table_.control[(i + 1) & mask] != kEmpty) {
    table_.control[i] = kRemoved;
    ++table_.removed;
    return {};
  }
  table_.control[i] = kEmpty;
  for (std::size_t j = (i - 1) & mask; table_.control[j] == kRemoved; j = (j - 1) & mask) {
    table_.control[j] = kEmpty;
    --table_.removed;
  }
  return {};
}

Result<std::vector<StoredText>> MemoryStore::findKeys(std::string_view key,
                                                      std::optional<std::string_view> not_key) {
  auto selection = KeySelection::compile(key, not_key);
  if (!selection) return nesk::unexpected(std::move(selection).error());
  // Most keys a store pattern rejects differ from its literal prefix: test that on the heads
  // of the keys before a cell is read, and on the key before the matcher runs.
  const PrefixTest starts_with_prefix(selection->literal_prefix());
  // A pattern that is its prefix and one `*` takes every key with the prefix but those with
  // a line feed after it, without running the matcher.
  const auto range = selection->prefix_range();
  std::vector<StoredText> keys;
  const Table& t = table_;
  // The cells of the keys whose heads pass lie scattered over the table: a stretch of the
  // table at a time, they are listed without a branch per cell (whether a cell is in use is
  // a coin toss the processor cannot predict), then read with the cells a few places ahead
  // already on their way.
  constexpr std::size_t kStretch = 256;
  constexpr std::size_t kAhead = 8;
  std::uint32_t candidates[kStretch];
  for (std::size_t start = 0; start < t.cell_count; start += kStretch) {
    const std::size_t end = std::min(t.cell_count, start + kStretch);
    std::size_t found = 0;
    for (std::size_t i = start; i < end; ++i) {
      candidates[found] = static_cast<std::uint32_t>(i);
      found += static_cast<std::size_t>((t.control[i] & kUsed) != 0) &
               static_cast<std::size_t>(starts_with_prefix.head_may_match(t.heads[i]));
    }
    for (std::size_t n = 0; n < found; ++n) {
      if (n + kAhead < found) __builtin_prefetch(cell(t, candidates[n + kAhead]));
      const char* c = cell(t, candidates[n]);
      const std::string_view k = key_of(c);
      if (!starts_with_prefix(k)) continue;
      if (range ? range->crosses_lines || k.find('\n', range->prefix.size()) == std::string_view::npos
                : selection->selects(k)) {
        keys.push_back(StoredText{k, (c[0] & kKeyAscii) != 0});
      }
    }
  }
  return keys;
}

Result<void> MemoryStore::close() {
  release(table_);
  return {};
}

}  // namespace tarnwell
