// The `MemoryDB` store: a hash map of strings in process memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/store_error.h"

namespace tarnwell {

class MemoryStore {
 public:
  static Result<std::unique_ptr<MemoryStore>> create();

  Result<std::optional<std::string>> get(std::string_view key);
  Result<void> set(std::string_view key, std::string_view value);
  Result<void> remove(std::string_view key);
  // The selected keys as views into the map, valid until the map next changes: the class
  // surface turns them into JavaScript strings at once, sparing a copy of every key.
  Result<std::vector<std::string_view>> findKeys(std::string_view key,
                                                 std::optional<std::string_view> not_key);
  Result<void> close();

 private:
  // Transparent hashing lets lookups take a string_view without building a key string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> map_;
};

}  // namespace tarnwell
