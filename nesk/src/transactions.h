// Read and write transactions and the table handles inside them.
//
// A ReadTransaction sees the last commit as it was when the transaction began, for its
// whole life. A ReadWriteTransaction builds the next state copy-on-write and publishes it
// durably with commit(); dropping it uncommitted aborts it. At most one write transaction
// is live at a time: beginning another waits until the first is dropped.
//
// Keys and values are handed over as their encoded bytes (UTF-8 for "String" tables).
// A write transaction commits only when every table handle it opened has been dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "expected.h"
#include "types.h"

#if !defined(__clang__)
#include <source_location>
#endif

namespace nesk {

class PageBytes;
class PageManager;
class TableLookupCache;
class TransactionRegistry;

// The name and types by which a table is opened.
struct TableSpec {
  std::string name;
  TypeSpec key;
  TypeSpec value;

  static TableSpec strings(std::string name) {
    return {std::move(name), TypeSpec::string(), TypeSpec::string()};
  }
};

// Where a table was opened; reported when it is opened a second time.
struct CallSite {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t col = 0;

#if defined(__clang__)
  static constexpr CallSite here(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                 std::uint32_t col = __builtin_COLUMN()) {
    return {file, line, col};
  }
#else
  static constexpr CallSite here(std::source_location at = std::source_location::current()) {
    return {at.file_name(), at.line(), at.column()};
  }
#endif
  Location location() const { return Location{file, line, col}; }
};

// One pair handed out by a walk; the views stay valid until the walk's next step or drop.
struct TableEntry {
  std::string_view key;
  std::string_view value;
};

// The pairs a walk covers, start <= key < end (either bound may be absent), and the order
// it hands them out in: increasing keys, or decreasing with `reverse`.
struct KeyRange {
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;
  bool reverse = false;
};

// A walk over a table's pairs in key order.
class TableRange {
 public:
  struct Impl;
  explicit TableRange(std::unique_ptr<Impl> impl);
  TableRange(TableRange&&) noexcept;
  TableRange& operator=(TableRange&&) noexcept;
  ~TableRange();

  // The next pair, or none at the end. After an error the walk can only be dropped.
  Result<std::optional<TableEntry>> next();

 private:
  std::unique_ptr<Impl> impl_;
};

// A long value that a point lookup left in its page instead of copying it: a view of the
// value, and the page kept alive until the holder is reset, reused or dropped.
class HeldValue {
 public:
  HeldValue() noexcept;
  HeldValue(HeldValue&&) noexcept;
  HeldValue& operator=(HeldValue&&) noexcept;
  ~HeldValue();

  std::string_view text() const noexcept { return text_; }
  explicit operator bool() const noexcept { return page_ != nullptr; }
  void reset() noexcept;

 private:
  friend class ReadOnlyTable;
  std::unique_ptr<PageBytes> page_;
  std::string_view text_;
};

// A table opened in a read transaction. It keeps the transaction's state registered, so
// it may outlive the transaction object itself.
class ReadOnlyTable {
 public:
  struct Impl;
  explicit ReadOnlyTable(std::unique_ptr<Impl> impl);
  ReadOnlyTable(ReadOnlyTable&&) noexcept;
  ReadOnlyTable& operator=(ReadOnlyTable&&) noexcept;
  ~ReadOnlyTable();

  Result<std::optional<std::string>> get(std::string_view key) const;
  // The same into `out`, whose buffer is reused (nothing allocated once it is large
  // enough): whether the key was there; `out` is unchanged when it was not.
  Result<bool> get_into(std::string_view key, std::string& out) const;
  // The same without copying a long value: one of up to kCopiedValueBytes bytes is copied
  // into `out` (and `held` reset), a longer one stays in its page, which `held` keeps
  // (and `out` is left as it was).
  static constexpr std::size_t kCopiedValueBytes = 64 * 1024;
  Result<bool> get_into(std::string_view key, std::string& out, HeldValue& held) const;
  // The pairs whose keys are at least `from` (all pairs without it).
  Result<TableRange> range(std::optional<std::string_view> from = std::nullopt) const;
  Result<TableRange> range(const KeyRange& keys) const;
  // The number of pairs, kept with the table's root: nothing is read.
  std::uint64_t len() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// A table opened in a write transaction. Dropping the handle records its new state in
// the transaction; the commit writes it.
class Table {
 public:
  struct Impl;
  explicit Table(std::unique_ptr<Impl> impl);
  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  Result<std::optional<std::string>> get(std::string_view key) const;
  // The same into `out`, as ReadOnlyTable::get_into.
  Result<bool> get_into(std::string_view key, std::string& out) const;
  Result<TableRange> range(std::optional<std::string_view> from = std::nullopt) const;
  Result<TableRange> range(const KeyRange& keys) const;
  // The number of pairs, this transaction's changes included.
  std::uint64_t len() const;

  // Inserts the pair, replacing an earlier value of the key; ValueTooLarge beyond the
  // size limits, before anything changes.
  Result<void> insert(std::string_view key, std::string_view value);
  // Whether the key was there.
  Result<bool> remove(std::string_view key);

 private:
  std::unique_ptr<Impl> impl_;
};

class ReadTransaction {
 public:
  struct Impl;
  explicit ReadTransaction(std::shared_ptr<Impl> impl);
  ReadTransaction(ReadTransaction&&) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) noexcept;
  ~ReadTransaction();

  // Registers a reader of the last commit. EngineDatabase::begin_read is the way in.
  static Expected<ReadTransaction, TransactionBeginError> begin(std::shared_ptr<PageManager> pages,
                                                                std::shared_ptr<TransactionRegistry> registry,
                                                                std::shared_ptr<TableLookupCache> lookups);

  // TableDoesNotExist when the table has never been created.
  Expected<ReadOnlyTable, TableOpenError> open_table(const TableSpec& spec) const;
  // The names of the user's tables, in byte order; the engine's own are not among them.
  Result<std::vector<std::string>> table_names() const;
  TransactionId id() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class ReadWriteTransaction {
 public:
  struct Impl;
  explicit ReadWriteTransaction(std::shared_ptr<Impl> impl);
  ReadWriteTransaction(ReadWriteTransaction&&) noexcept;
  ReadWriteTransaction& operator=(ReadWriteTransaction&&) noexcept;
  // Aborts the transaction unless it was committed or aborted; never throws.
  ~ReadWriteTransaction();

  // Takes the write slot, waiting for it. EngineDatabase::begin_write is the way in.
  static Expected<ReadWriteTransaction, TransactionBeginError> begin(std::shared_ptr<PageManager> pages,
                                                                     std::shared_ptr<TransactionRegistry> registry);

  // Opens the table, creating it when it does not exist. TableAlreadyOpen while another
  // handle of this transaction has it open.
  Expected<Table, TableOpenError> open_table(const TableSpec& spec, CallSite where = CallSite::here());
  // The names of the user's tables, those this transaction created included, in byte order.
  Result<std::vector<std::string>> table_names() const;

  // Publishes every change durably. After a failure the transaction is finished all the
  // same: its changes are gone, and it is not aborted again when dropped. Either way the
  // write slot is free again when this returns.
  Expected<void, TransactionCommitError> commit();
  // Throws every change away and frees the write slot.
  Result<void> abort();

  // Registers the savepoints the file keeps; the database's open sequence runs this in a
  // transaction that it then aborts.
  Result<void> restore_savepoints();

  TransactionId id() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nesk
