// The `Dirty` store: every change is one JSON line appended to a log file, and every read
// searches the log from its end. Nothing of the data is kept in memory.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/store_error.h"

namespace tarnwell {

// Every operation holds the lock for its whole work on the file. An operation that is left by
// an exception while holding it poisons the lock: the operation fails, and so does every
// later one on this instance but `close`, which still releases the file.
class DirtyStore {
 public:
  // Opens (or creates) the log at `path` for reading and appending; the log is not read.
  static Result<std::unique_ptr<DirtyStore>> create(std::string_view path);
  ~DirtyStore();
  DirtyStore(const DirtyStore&) = delete;
  DirtyStore& operator=(const DirtyStore&) = delete;

  Result<std::optional<std::string>> get(std::string_view key);
  Result<void> set(std::string_view key, std::string_view value);
  Result<void> remove(std::string_view key);
  Result<std::vector<std::string>> findKeys(std::string_view key,
                                            std::optional<std::string_view> not_key);
  Result<void> close();

 private:
  explicit DirtyStore(int fd) : fd_(fd) {}
  class Guard;
  Result<void> append(std::string_view key, std::string_view value);
  Result<std::optional<std::string>> find_value(std::string_view key);
  Result<std::vector<std::string>> select_keys(std::string_view key,
                                               std::optional<std::string_view> not_key);

  std::mutex mutex_;
  bool poisoned_ = false;  // set when a call left the lock abnormally
  int fd_;                 // -1 once closed
};

}  // namespace tarnwell
