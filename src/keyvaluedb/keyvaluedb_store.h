// The `KeyValueDB` store: string pairs in the table "store" of a Nesk engine file. Every
// change runs its own write transaction and is committed durably before the call returns.
#pragma once

#include <cstring>
#include <memory>
#include <optional>
#include <span>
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
  // The selected keys in ascending order, as views into buffers of the store that stay
  // valid until its next call: the class surface turns them into JavaScript strings at once.
  Result<std::span<const StoredText>> findKeys(std::string_view key,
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
  // Copies of texts that stay where they are while more are added: blocks filled in turn,
  // kept from call to call, so that a view of each key is made as it is copied.
  class TextBlocks {
   public:
    std::string_view add(std::string_view text) {
      if (blocks_.empty() || blocks_[current_].size - used_ < text.size()) next_block(text.size());
      char* at = blocks_[current_].bytes.get() + used_;
      if (!text.empty()) std::memcpy(at, text.data(), text.size());
      used_ += text.size();
      return {at, text.size()};
    }
    void clear() noexcept { current_ = 0, used_ = 0; }
    void release() noexcept { blocks_.clear(), clear(); }

   private:
    // Makes a block with room for `size` bytes the current one.
    void next_block(std::size_t size);
    struct Block {
      std::unique_ptr<char[]> bytes;
      std::size_t size;
    };
    static constexpr std::size_t kBlockBytes = 256 * 1024;
    std::vector<Block> blocks_;
    std::size_t current_ = 0;  // the block being filled, when there is one
    std::size_t used_ = 0;     // of it
  };

  // What the last call handed out: the value `get` returned, or the keys of the last
  // findKeys. Every call drops them first (keeping the buffers).
  std::string found_;
  TextBlocks found_keys_;
  std::vector<StoredText> found_list_;
  // A long value `get` returned, left in its page instead of found_.
  nesk::HeldValue held_;
};

}  // namespace tarnwell
