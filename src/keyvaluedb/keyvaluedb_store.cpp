// The `KeyValueDB` store's calls: open or create the file, one read transaction shared
// until the next write, one durable write transaction per change, and engine failures shown
// by their debug rendering.
#include "keyvaluedb/keyvaluedb_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "common/utf8.h"
#include "error.h"
#include "keyvaluedb/engine_text.h"
#include "pattern/key_pattern.h"
#include "transactions.h"

namespace tarnwell {

namespace {

constexpr std::uint64_t kCacheBudget = 1024ull * 1024 * 1024;

const nesk::TableSpec& store_table() {
  static const nesk::TableSpec spec = nesk::TableSpec::strings("store");
  return spec;
}

nesk::Unexpected<StoreError> not_open() { return fail("Db not initialized"); }

// The refused pattern's error as a record: the status name, the reason quoted, and the raw
// JavaScript value, which a pattern error never carries.
std::string pattern_error_rendering(const StoreError& error) {
  std::string out = "Error { status: ";
  out += status_name(error.status);
  out += ", reason: \"";
  for (const char c : error.message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += "\", maybe_raw: 0x0 }";
  return out;
}

}  // namespace

nesk::DatabaseOptions KeyValueDbStore::options() {
  nesk::DatabaseOptions options;
  options.page_size = 4096;
  options.region_max_data_pages = std::nullopt;
  options.read_cache_bytes = kCacheBudget / 10 * 9;
  options.write_buffer_bytes = kCacheBudget / 10;
  options.repair_callback = [](nesk::RepairProgress&) {};
  return options;
}

Result<std::unique_ptr<KeyValueDbStore>> KeyValueDbStore::create(std::string_view path) {
  std::string owned(path);
  if (owned.find('\0') != std::string::npos) {
    // The operating system would read the name only up to the NUL: another file.
    return engine_failure(nesk::DatabaseOpenError(nesk::PageStoreError(nesk::IoError::custom(
        nesk::IoErrorKind::InvalidInput, "file name contains a NUL character"))));
  }
  auto database = nesk::EngineDatabase::create(owned, options());
  if (!database) return engine_failure(database.error());
  return std::make_unique<KeyValueDbStore>(std::move(owned), std::move(*database));
}

void KeyValueDbStore::TextBlocks::next_block(std::size_t size) {
  // The next block if it has room, else a new one in its place; a text larger than a
  // block gets a block of its own size.
  const std::size_t next = blocks_.empty() ? 0 : current_ + 1;
  if (next == blocks_.size() || blocks_[next].size < size) {
    const std::size_t bytes = std::max(kBlockBytes, size);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(next),
                   Block{std::make_unique_for_overwrite<char[]>(bytes), bytes});
  }
  current_ = next;
  used_ = 0;
}

void KeyValueDbStore::release_results() {
  found_.clear();
  found_keys_.clear();
  found_list_.clear();
  held_.reset();
}

// "store" does not exist until the first write: that is the only way it is absent. Any other
// failure (storage, a damaged catalog, a table of other types) is reported, so that it never
// reads as "no such key".
Result<const nesk::ReadOnlyTable*> KeyValueDbStore::reading() {
  if (!reader_) {
    auto txn = database_->begin_read();
    if (!txn) return engine_failure(txn.error());
    auto table = txn->open_table(store_table());
    if (!table && !table.error().is<nesk::TableOpenError::TableDoesNotExist>()) {
      return engine_failure(table.error());
    }
    // The table keeps the transaction's state registered on its own.
    reader_.emplace();
    if (table) reader_->emplace(std::move(*table));
  }
  return *reader_ ? &**reader_ : nullptr;
}

Result<std::optional<StoredText>> KeyValueDbStore::get(std::string_view key) {
  release_results();
  if (!database_) return not_open();
  auto table = reading();
  if (!table) return nesk::forward_error(table);
  if (*table == nullptr) return std::optional<StoredText>();
  // A point lookup copies a short value into found_, whose buffer is reused from call to
  // call; a long one stays in its page, which held_ keeps until the next call.
  auto present = (*table)->get_into(key, found_, held_);
  if (!present) return engine_failure(present.error());
  if (!*present) return std::optional<StoredText>();
  auto value = stored_text(held_ ? held_.text() : std::string_view(found_), "value");
  if (!value) return nesk::forward_error(value);
  return std::optional<StoredText>(*value);
}

template <class Change>
Result<void> KeyValueDbStore::write(Change&& change) {
  release_results();
  reader_.reset();
  if (!database_) return not_open();
  auto txn = database_->begin_write();
  if (!txn) return engine_failure(txn.error());
  {
    // A failure before the commit drops the transaction, which aborts it.
    auto table = txn->open_table(store_table());
    if (!table) return engine_failure(table.error());
    auto changed = change(*table);
    if (!changed) return engine_failure(changed.error());
  }  // dropping the table stages its new root
  auto committed = txn->commit();
  if (!committed) return engine_failure(committed.error());
  return {};
}

Result<void> KeyValueDbStore::set(std::string_view key, std::string_view value) {
  return write([&](nesk::Table& table) { return table.insert(key, value); });
}

Result<void> KeyValueDbStore::remove(std::string_view key) {
  // Removing an absent key still commits (and creates the empty table).
  return write([&](nesk::Table& table) -> nesk::Result<void> {
    auto removed = table.remove(key);
    if (!removed) return nesk::forward_error(removed);
    return {};
  });
}

Result<std::span<const StoredText>> KeyValueDbStore::findKeys(
    std::string_view key, std::optional<std::string_view> not_key) {
  release_results();
  if (!database_) return not_open();
  // Both patterns compile before the table is read.
  auto selection = KeySelection::compile(key, not_key);
  if (!selection) return fail(pattern_error_rendering(selection.error()));
  auto table = reading();
  if (!table) return nesk::forward_error(table);
  std::vector<StoredText>& keys = found_list_;
  if (*table == nullptr) return keys;

  // Every selected key begins with the pattern's literal prefix, and keys are in bytewise
  // order: the walk starts at the first key not below the prefix and ends at the first
  // key without it.
  const std::string_view prefix = selection->literal_prefix();
  auto range = (*table)->range(prefix.empty() ? std::nullopt : std::optional(prefix));
  if (!range) return engine_failure(range.error());
  // A pattern that is its prefix and one `*` takes every key of the range but those with a
  // line feed after the prefix, without running the matcher; the one pass over those bytes
  // also tells whether the key is ASCII.
  const auto prefix_range = selection->prefix_range();
  const PrefixTest begins_with_prefix(prefix);
  const bool prefix_ascii = is_ascii(prefix);
  while (true) {
    auto entry = range->next();
    if (!entry) return engine_failure(entry.error());
    if (!*entry) break;
    const std::string_view k = (*entry)->key;
    if (!begins_with_prefix(k)) break;
    bool ascii;
    if (prefix_range) {
      const AsciiScan rest = scan_ascii_and_line_feeds(k, prefix.size());
      if (rest.line_feed && !prefix_range->crosses_lines) continue;
      ascii = prefix_ascii && rest.ascii;
    } else {
      if (!selection->selects(k)) continue;
      ascii = is_ascii(k);
    }
    if (!ascii) {
      auto text = stored_text(k, "key");
      if (!text) return nesk::forward_error(text);
    }
    keys.push_back(StoredText{found_keys_.add(k), ascii});
  }
  return keys;
}

Result<void> KeyValueDbStore::destroy() {
  if (::unlink(path_.c_str()) != 0) return fail(nesk::IoError::from_errno(errno).display());
  return {};
}

Result<void> KeyValueDbStore::close() {
  reader_.reset();
  found_ = std::string();
  found_keys_.release();
  found_list_ = {};
  held_.reset();
  database_.reset();
  return {};
}

}  // namespace tarnwell
