// The `MemoryDB` store's open-addressing index of entries, seeded per store, and its calls.
#include "memory/memory_store.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/random_seed.h"
#include "pattern/key_pattern.h"

namespace tarnwell {

namespace {

// Places in the entry list and the sizes of keys and values are kept in 32 bits.
constexpr std::size_t kMaxEntries = UINT32_MAX;
constexpr std::size_t kMaxTextBytes = UINT32_MAX;
constexpr const char* kTooLarge = "MemoryDB holds no key or value of 4 GiB or more";

}  // namespace

MemoryStore::MemoryStore() : seed_(random_seed()) {}

Result<std::unique_ptr<MemoryStore>> MemoryStore::create() {
  return std::make_unique<MemoryStore>();
}

std::uint64_t MemoryStore::hash_of(std::string_view key) const noexcept {
  return XXH3_64bits_withSeed(key.data(), key.size(), seed_);
}

MemoryStore::PairPtr MemoryStore::make_pair(std::string_view key, std::string_view value,
                                            std::uint32_t entry) {
  if (key.size() > kMaxTextBytes || value.size() > kMaxTextBytes) return nullptr;
  PairPtr pair(static_cast<Pair*>(::operator new(sizeof(Pair) + key.size() + value.size())));
  *pair = Pair{static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size()),
               static_cast<std::uint32_t>(value.size()), entry, is_ascii(key), is_ascii(value)};
  if (!key.empty()) std::memcpy(pair->key_bytes(), key.data(), key.size());
  if (!value.empty()) std::memcpy(pair->key_bytes() + key.size(), value.data(), value.size());
  return pair;
}

std::size_t MemoryStore::find_slot(std::string_view key, std::uint64_t hash) const noexcept {
  if (slots_.empty()) return kNotFound;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.pair == nullptr) return kNotFound;
    if (s.hash == hash) {
      // The pair's later lines are fetched while its key is compared: the value follows it.
      const char* bytes = reinterpret_cast<const char*>(s.pair);
      __builtin_prefetch(bytes + 64);
      __builtin_prefetch(bytes + 128);
      if (s.pair->key() == key) return i;
    }
  }
}

// Doubles the index when `entries` would fill more than three quarters of it. The new index
// is allocated before anything changes, so running out of memory leaves the store as it was.
void MemoryStore::make_room_for(std::size_t entries) {
  if (entries * 4 <= slots_.size() * 3) return;
  decltype(slots_) bigger(slots_.empty() ? 16 : slots_.size() * 2);
  slots_.swap(bigger);
  for (const Slot& s : bigger) {
    if (s.pair != nullptr) insert_slot(s.pair, s.hash);
  }
}

void MemoryStore::insert_slot(Pair* pair, std::uint64_t hash) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].pair != nullptr) i = (i + 1) & mask;
  slots_[i] = Slot{hash, pair};
}

// Empties a slot and moves later slots of the same probe run back into the gap, so that
// every key stays reachable from its home slot without tombstones.
void MemoryStore::erase_slot(std::size_t slot) noexcept {
  const std::size_t mask = slots_.size() - 1;
  std::size_t hole = slot;
  for (std::size_t j = (slot + 1) & mask; slots_[j].pair != nullptr; j = (j + 1) & mask) {
    const std::size_t home = slots_[j].hash & mask;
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
  const Pair& pair = *slots_[slot].pair;
  return std::optional<StoredText>(StoredText{pair.value(), pair.value_ascii});
}

Result<void> MemoryStore::set(std::string_view key, std::string_view value) {
  const std::uint64_t hash = hash_of(key);
  const std::size_t slot = find_slot(key, hash);
  if (slot != kNotFound) {
    Pair& pair = *slots_[slot].pair;
    // In place while the value fits and leaves at most its own size (or 64 bytes) of its
    // room unused; else the pair moves to an allocation of the new size.
    const std::size_t unused = pair.value_room - std::min<std::size_t>(pair.value_room, value.size());
    if (value.size() <= pair.value_room && unused <= std::max<std::size_t>(64, value.size())) {
      if (!value.empty()) std::memcpy(pair.key_bytes() + pair.key_size, value.data(), value.size());
      pair.value_size = static_cast<std::uint32_t>(value.size());
      pair.value_ascii = is_ascii(value);
      return {};
    }
    const std::uint32_t entry = pair.entry;
    PairPtr moved = make_pair(key, value, entry);
    if (!moved) return fail(kTooLarge);
    slots_[slot].pair = moved.get();
    entries_[entry] = std::move(moved);
    return {};
  }
  if (entries_.size() >= kMaxEntries) return fail("MemoryDB holds too many keys");
  PairPtr pair = make_pair(key, value, static_cast<std::uint32_t>(entries_.size()));
  if (!pair) return fail(kTooLarge);
  // Everything that can fail to allocate does so before the index names the pair.
  make_room_for(entries_.size() + 1);
  if (entries_.size() == entries_.capacity()) entries_.reserve(std::max<std::size_t>(16, entries_.size() * 2));
  insert_slot(pair.get(), hash);
  entries_.push_back(std::move(pair));
  return {};
}

Result<void> MemoryStore::remove(std::string_view key) {
  const std::size_t slot = find_slot(key, hash_of(key));
  if (slot == kNotFound) return {};
  const std::size_t entry = slots_[slot].pair->entry;
  erase_slot(slot);
  // The last pair moves into the freed place; the slots point at pairs, not places.
  const std::size_t last = entries_.size() - 1;
  if (entry != last) {
    entries_[entry] = std::move(entries_[last]);
    entries_[entry]->entry = static_cast<std::uint32_t>(entry);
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
  for (const PairPtr& pair : entries_) {
    const std::string_view k = pair->key();
    if (starts_with_prefix(k) && selection->selects(k)) keys.push_back(StoredText{k, pair->key_ascii});
  }
  return keys;
}

Result<void> MemoryStore::close() {
  std::vector<PairPtr>().swap(entries_);
  decltype(slots_)().swap(slots_);
  return {};
}

}  // namespace tarnwell
