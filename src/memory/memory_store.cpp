#include "memory/memory_store.h"

#include "pattern/key_pattern.h"

namespace tarnwell {

Result<std::unique_ptr<MemoryStore>> MemoryStore::create() {
  return std::make_unique<MemoryStore>();
}

Result<std::optional<std::string>> MemoryStore::get(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryStore::set(std::string_view key, std::string_view value) {
  auto it = map_.find(key);
  if (it != map_.end()) {
    it->second.assign(value);
  } else {
    map_.emplace(std::string(key), std::string(value));
  }
  return {};
}

Result<void> MemoryStore::remove(std::string_view key) {
  auto it = map_.find(key);
  if (it != map_.end()) map_.erase(it);
  return {};
}

Result<std::vector<std::string_view>> MemoryStore::findKeys(
    std::string_view key, std::optional<std::string_view> not_key) {
  auto selection = KeySelection::compile(key, not_key);
  if (!selection) return nesk::unexpected(std::move(selection).error());
  std::vector<std::string_view> keys;
  for (const auto& [k, v] : map_) {
    if (selection->selects(k)) keys.push_back(k);
  }
  return keys;
}

Result<void> MemoryStore::close() {
  map_.clear();
  return {};
}

}  // namespace tarnwell
