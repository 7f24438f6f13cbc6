// The `KeyValueDB` store: string pairs in the table "store" of a Nesk engine file. Every
// change runs its own write transaction and is committed durably before the call returns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/store_error.h"
#include "common/utf8.h"
#include "db.h"

namespace tarnwell {

class KeyValueDbStore {
 public:
  // Creates or opens the engine file at `path`, repairing it first when it was left open.
  static Result<std::unique_ptr<KeyValueDbStore>> create(std::string_view path);
  // The store over a database already open (the engine's tests open one over other storage);
  // `path` is what `destroy` deletes.
  KeyValueDbStore(std::string path, nesk::EngineDatabase database)
      : path_(std::move(path)), database_(std::move(database)) {}
  // The engine settings of every store: 4096-byte pages, a 1 GiB cache split nine to one
  // between reads and writes, the default region size, and a repair that always runs to its end.
  static nesk::DatabaseOptions options();
  KeyValueDbStore(const KeyValueDbStore&) = delete;
  KeyValueDbStore& operator=(const KeyValueDbStore&) = delete;

  // The value as a view into its page, which the store keeps until its next call: the class
  // surface turns it into a JavaScript string at once, the one copy the value makes.
  Result<std::optional<StoredText>> get(std::string_view key);
  Result<void> set(std::string_view key, std::string_view value);
  Result<void> remove(std::string_view key);
  // The selected keys in ascending order, as views into a buffer of the store that stays
  // valid until its next call: the class surface turns them into JavaScript strings at once.
  Result<std::vector<StoredText>> findKeys(std::string_view key,
                                                 std::optional<std::string_view> not_key);
  // Deletes the file; the store stays open (and usable) until `close`.
  Result<void> destroy();
  // Closes the engine database: its data is written out and its lock released. Never fails.
  Result<void> close();

 private:
  template <class Change>
  Result<void> write(Change&& change);
  void release_results();
  // "store" as the last commit left it; null when it does not exist yet.
  Result<const nesk::ReadOnlyTable*> reading();

  std::string path_;
  std::optional<nesk::EngineDatabase> database_;  // none once closed
  // Reads share one read transaction from the first read after a commit to the next write:
  // this store is the file's only writer, so the state it reads is the last commit's, and
  // a call saves beginning a transaction and looking the table up. Dropped before every
  // write begins and before the database closes. The inner none: no "store" table yet.
  std::optional<std::optional<nesk::ReadOnlyTable>> reader_;
  // What the last call handed out: the value `get` returned, or the keys of the last
  // findKeys end to end. Every call drops it first (keeping the buffer).
  std::string found_;
};

}  // namespace tarnwell
