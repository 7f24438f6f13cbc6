// The table tree: a tree from table names to table descriptors. A file has two, one for
// the user's tables and one for the engine's system tables. In a write transaction the
// catalog also collects the new roots of the tables changed in it and writes them back at
// commit.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/btree_iters.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/table_tree_base.h"
#include "types.h"

namespace nesk {

// The trees the engine keeps for itself: the table trees (name → descriptor) and the
// freed-pages tree (transaction id and sequence number → record).
inline constexpr TreeFormat kCatalogFormat = TreeFormat::of(codec::kTableName, codec::kBytes);
inline constexpr TreeFormat kFreedPagesFormat = TreeFormat::of(codec::kFreedPagesKey, codec::kBytes);

// What a table's handle works on: its tree's root and its number of pairs.
struct TableState {
  std::optional<TreeRoot> root;
  std::uint64_t length = 0;
  friend bool operator==(const TableState&, const TableState&) = default;
};

// The page layout and key order of a table's tree.
TreeFormat table_format(const TypeSpec& key, const TypeSpec& value);
TreeFormat table_format(const TableDescriptor& descriptor);

// The system tables and their types.
namespace system_table {
inline constexpr std::string_view kNextSavepointId = "next_savepoint_id";
inline constexpr std::string_view kPersistentSavepoints = "persistent_savepoints";
TypeSpec unit_type();                  // "()", width 0
TypeSpec savepoint_id_type();          // "nesk::SavepointId", width 8
TypeSpec serialized_savepoint_type();  // "nesk::SerializedSavepoint", variable
}  // namespace system_table

class TableCatalog {
 public:
  // A read-only catalog of the tree at `root`.
  TableCatalog(PageStore& store, std::optional<TreeRoot> root);
  // A catalog that may create tables; replaced committed pages go to `freed_pages`.
  TableCatalog(PageStore& store, std::optional<TreeRoot> root, std::vector<PageId>& freed_pages);

  // The descriptor of a normal table, none when there is no such table;
  // TableIsMultimap for a multimap table.
  Expected<std::optional<TableDescriptor>, TableOpenError> get_descriptor(std::string_view name) const;
  // Checks the stored types against the expected ones; a writable catalog creates the
  // table when it does not exist, a read-only one answers TableDoesNotExist.
  Expected<TableState, TableOpenError> open_table(std::string_view name, const TypeSpec& key,
                                                  const TypeSpec& value);
  // Records a table's new state for the commit; a later update replaces an earlier one.
  void stage_update(std::string_view name, TableState state);
  // Writes the staged states into the table tree and settles its checksums; the result is
  // the table tree's new root. The staged states are gone afterwards, also after an error.
  Result<std::optional<TreeRoot>> flush_updates();
  void clear_pending() noexcept { pending_table_updates_.clear(); }
  bool has_pending() const noexcept { return !pending_table_updates_.empty(); }

  // Whether the table tree and every table in it match their checksums.
  Result<bool> verify_all() const;
  // Every table, in name order, with its raw descriptor.
  Result<void> for_each_table(
      const std::function<Result<void>(std::string_view name, const TableDescriptor& descriptor)>& visit) const;

  std::optional<TreeRoot> root() const;

 private:
  TreeReader reader() const;
  Result<std::optional<TableDescriptor>> lookup(std::string_view name) const;
  Result<void> write_descriptor(std::string_view name, const TableDescriptor& descriptor);

  PageStore& store_;
  std::optional<TreeRoot> read_root_;
  std::optional<TreeWriter> writer_;
  std::map<std::string, TableState, std::less<>> pending_table_updates_;
  // The descriptors this writable catalog has read or written, as the tree now holds
  // them: the commit changes a table's root and length in the one it has, without
  // looking it up again.
  std::map<std::string, TableDescriptor, std::less<>> known_descriptors_;
};

// The last table opened by a read transaction, for the committed table tree it was found
// in. Committed pages never change, so while the table tree's root is the same the
// lookup and its type checks stand; read transactions share this through the database.
class TableLookupCache {
 public:
  std::optional<TableState> find(const std::optional<TreeRoot>& catalog_root, std::string_view name,
                                 const TypeSpec& key, const TypeSpec& value) const;
  void remember(const std::optional<TreeRoot>& catalog_root, std::string_view name, const TypeSpec& key,
                const TypeSpec& value, const TableState& state);

 private:
  mutable std::mutex mutex_;
  bool valid_ = false;
  std::optional<TreeRoot> catalog_root_;
  std::string name_;
  TypeSpec key_;
  TypeSpec value_;
  TableState state_;
};

}  // namespace nesk
