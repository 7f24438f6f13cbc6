// The `MemoryDB` store's open-addressing index of entries, seeded per store, and its calls.
#include "memory/memory_store.h"

#include <xxhash.h>

#include <cstring>

#include "common/random_seed.h"
#include "pattern/key_pattern.h"

namespace tarnwell {

namespace {

// Entry numbers are stored in 32 bits, one value kept for "empty".
constexpr std::size_t kMaxEntries = UINT32_MAX - 1;

}  // namespace

MemoryStore::MemoryStore() : seed_(random_seed()) {}

Result<std::unique_ptr<MemoryStore>> MemoryStore::create() {
  return std::make_unique<MemoryStore>();
}

std::uint64_t MemoryStore::hash_of(std::string_view key) const noexcept {
  return XXH3_64bits_withSeed(key.data(), key.size(), seed_);
}

std::size_t MemoryStore::find_slot(std::string_view key, std::uint64_t hash) const noexcept {
  if (slots_.empty()) return kNotFound;
  const std::size_t mask = slots_.size() - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.entry == 0) return kNotFound;
    if (s.tag == tag) {
      __builtin_prefetch(s.value);  // never faults, whatever the hint holds
      if (entries_[s.entry - 1].key == key) return i;
    }
  }
}

std::size_t MemoryStore::slot_of_entry(std::size_t entry) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = entries_[entry].hash & mask;
  while (slots_[i].entry != entry + 1) i = (i + 1) & mask;
  return i;
}

// Doubles the index when `entries` would fill more than three quarters of it. The new index
// is allocated before anything changes, so running out of memory leaves the store as it was.
void MemoryStore::make_room_for(std::size_t entries) {
  if (entries * 4 <= slots_.size() * 3) return;
  std::vector<Slot> bigger(slots_.empty() ? 16 : slots_.size() * 2);
  slots_.swap(bigger);
  for (std::size_t e = 0; e < entries_.size(); ++e) insert_slot(e);
}

void MemoryStore::insert_slot(std::size_t entry) noexcept {
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t hash = entries_[entry].hash;
  std::size_t i = hash & mask;
  while (slots_[i].entry != 0) i = (i + 1) & mask;
  slots_[i] = Slot{static_cast<std::uint32_t>(entry + 1), static_cast<std::uint32_t>(hash >> 32),
                   entries_[entry].value.data()};
}

// Empties a slot and moves later slots of the same probe run back into the gap, so that
// every key stays reachable from its home slot without tombstones.
void MemoryStore::erase_slot(std::size_t slot) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (slot + 1) & mask; slots_[j].entry != 0; j = (j + 1) & mask) {
    const std::size_t home = entries_[slots_[j].entry - 1].hash & mask;
    // The key in j may fill the hole when the hole lies on its probe path from home to j.
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
}

Result<std::optional<StoredText>> MemoryStore::get(std::string_view key) {
  const std::size_t slot = find_slot(key, hash_of(key));
  if (slot == kNotFound) return std::optional<StoredText>();
  const Entry& e = entries_[slots_[slot].entry - 1];
  return std::optional<StoredText>(StoredText{e.value, e.value_ascii});
}

Result<void> MemoryStore::set(std::string_view key, std::string_view value) {
  const std::uint64_t hash = hash_of(key);
  const std::size_t slot = find_slot(key, hash);
  if (slot != kNotFound) {
    Entry& e = entries_[slots_[slot].entry - 1];
    e.value.assign(value);
    e.value_ascii = is_ascii(value);
    slots_[slot].value = e.value.data();
    return {};
  }
  if (entries_.size() >= kMaxEntries) return fail("MemoryDB holds too many keys");
  make_room_for(entries_.size() + 1);
  entries_.push_back(Entry{std::string(key), std::string(value), hash, is_ascii(key), is_ascii(value)});
  insert_slot(entries_.size() - 1);
  return {};
}

Result<void> MemoryStore::remove(std::string_view key) {
  const std::size_t slot = find_slot(key, hash_of(key));
  if (slot == kNotFound) return {};
  const std::size_t entry = slots_[slot].entry - 1;
  erase_slot(slot);
  // The last entry moves into the freed place; its slot follows it.
  const std::size_t last = entries_.size() - 1;
  if (entry != last) {
    Slot& moved = slots_[slot_of_entry(last)];
    entries_[entry] = std::move(entries_[last]);
    moved.entry = static_cast<std::uint32_t>(entry + 1);
    moved.value = entries_[entry].value.data();
  }
  entries_.pop_back();
  return {};
}

Result<std::vector<StoredText>> MemoryStore::findKeys(std::string_view key,
                                                      std::optional<std::string_view> not_key) {
  auto selection = KeySelection::compile(key, not_key);
  if (!selection) return nesk::unexpected(std::move(selection).error());
  // Most keys a store pattern rejects differ from its literal prefix: test that inline
  // before the matcher.
  const PrefixTest starts_with_prefix(selection->literal_prefix());
  std::vector<StoredText> keys;
  for (const Entry& e : entries_) {
    if (starts_with_prefix(e.key) && selection->selects(e.key)) {
      keys.push_back(StoredText{e.key, e.key_ascii});
    }
  }
  return keys;
}

Result<void> MemoryStore::close() {
  entries_ = {};
  slots_ = {};
  return {};
}

}  // namespace tarnwell
