// Read and write transactions and their table handles: lookups and range walks, inserts and
// removals, abort, and the commit that writes the staged table roots, gives back the pages
// no reader can reach any more, records its own freed pages and publishes the new roots.
#include "transactions.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "transaction_tracker.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/page_store/page_manager.h"
#include "tree_store/page_store/savepoint.h"
#include "tree_store/table_tree.h"
#include "tree_store/table_tree_base.h"

namespace nesk {

namespace {

// A transaction's registration could not be ended: the registry no longer matches the
// transactions, so the file is left to be repaired rather than trusted further.
void poison_on_failure(const Result<void>& ended, PageManager& pages) noexcept {
  if (!ended) pages.mark_needs_recovery();
}

}  // namespace

// ---- Range walks ----

struct TableRange::Impl {
  // Must stay declared before walk: members are destroyed in reverse order, so the walk is gone
  // before the transaction can be.
  std::shared_ptr<const void> keep_alive;  // the transaction whose state is walked
  RangeWalk walk;
};

TableRange::TableRange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TableRange::TableRange(TableRange&&) noexcept = default;
TableRange& TableRange::operator=(TableRange&&) noexcept = default;
TableRange::~TableRange() = default;

// An error and the end of the walk are different results: a failure fills the outer Result, while
// an empty optional inside a good Result means there are no more entries.
Result<std::optional<TableEntry>> TableRange::next() {
  auto more = impl_->walk.next();
  if (!more) return forward_error(more);
  if (!*more) return std::optional<TableEntry>();
  return std::optional<TableEntry>(TableEntry{text_of(impl_->walk.key()), text_of(impl_->walk.value())});
}

namespace {

Result<std::optional<std::string>> table_get(const TreeReader& tree, std::string_view key) {
  auto found = tree.get(bytes_of(key));
  if (!found) return forward_error(found);
  if (!*found) return std::optional<std::string>();
  // The value is copied into a string of its own, so the result does not depend on the page it was
  // found in.
  return std::optional<std::string>(std::string(text_of((*found)->bytes())));
}

Result<bool> table_get_into(const TreeReader& tree, std::string_view key, std::string& out) {
  // A short value is copied while its page is lent, so the lookup takes no reference on
  // it; a long one is not copied under the read cache's lock.
  PageBytes page;
  std::string_view text;
  auto take = [&](PageId, const PageBytes& bytes, ByteView value) {
    if (value.size() <= ReadOnlyTable::kCopiedValueBytes) {
      out.assign(text_of(value));
    } else {
      page = bytes;
      text = text_of(value);
    }
  };
  auto found = tree.lend(bytes_of(key), ValueUse(take));
  if (!found) return forward_error(found);
  if (page) out.assign(text);
  return *found;
}

Result<TableRange> table_range(std::shared_ptr<const void> keep_alive, const TreeReader& tree, const KeyRange& keys) {
  WalkBounds bounds;
  if (keys.start) bounds.from = bytes_of(*keys.start);
  if (keys.end) bounds.before = bytes_of(*keys.end);
  auto walk = tree.walk(bounds, keys.reverse ? WalkOrder::Descending : WalkOrder::Ascending);
  if (!walk) return forward_error(walk);
  return TableRange(std::unique_ptr<TableRange::Impl>(new TableRange::Impl{std::move(keep_alive), std::move(*walk)}));
}

Result<std::vector<std::string>> catalog_names(const TableCatalog& catalog) {
  std::vector<std::string> names;
  auto listed = catalog.for_each_table([&](std::string_view name, const TableDescriptor&) -> Result<void> {
    names.emplace_back(name);
    return {};
  });
  if (!listed) return forward_error(listed);
  return names;
}

}  // namespace

// ---- Read transactions ----

struct ReadTransaction::Impl {
  std::shared_ptr<PageManager> pages;
  std::shared_ptr<TransactionRegistry> registry;
  std::shared_ptr<TableLookupCache> lookups;
  // Built from *pages, so it must stay declared after pages; members are initialised in
  // declaration order, whatever the initialiser list says.
  PageManagerStore store;
  TransactionId id;
  std::optional<TreeRoot> tables_root;

  Impl(std::shared_ptr<PageManager> p, std::shared_ptr<TransactionRegistry> r, std::shared_ptr<TableLookupCache> l,
       const CommittedRoots& roots)
      : pages(std::move(p)), registry(std::move(r)), lookups(std::move(l)), store(*pages), id(roots.transaction_id),
        tables_root(roots.tables_root) {}
  // Runs when the last ReadTransaction, ReadOnlyTable or TableRange sharing this Impl is gone, so
  // a range that outlives its transaction handle still keeps its state registered. Locking the
  // registry's mutex can throw, and an exception leaving a destructor would end the program, hence
  // the catch.
  ~Impl() {
    try {
      poison_on_failure(registry->end_read(id), *pages);
    } catch (...) {
      pages->mark_needs_recovery();
    }
  }
};

struct ReadOnlyTable::Impl {
  std::shared_ptr<ReadTransaction::Impl> transaction;
  // The upper levels of the table's tree, kept for the lookups of a long-lived handle.
  HeldPages held;
  TreeReader tree;

  Impl(std::shared_ptr<ReadTransaction::Impl> t, PageStore& store, const std::optional<TreeRoot>& root,
       const TreeFormat& format)
      : transaction(std::move(t)), tree(store, root, format, ReadHint::Clean, &held) {}
};

HeldValue::HeldValue() noexcept = default;
HeldValue::HeldValue(HeldValue&&) noexcept = default;
HeldValue& HeldValue::operator=(HeldValue&&) noexcept = default;
HeldValue::~HeldValue() = default;

void HeldValue::reset() noexcept {
  page_.reset();
  text_ = {};
}

ReadOnlyTable::ReadOnlyTable(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadOnlyTable::ReadOnlyTable(ReadOnlyTable&&) noexcept = default;
ReadOnlyTable& ReadOnlyTable::operator=(ReadOnlyTable&&) noexcept = default;
ReadOnlyTable::~ReadOnlyTable() = default;

Result<std::optional<std::string>> ReadOnlyTable::get(std::string_view key) const {
  return table_get(impl_->tree, key);
}

Result<bool> ReadOnlyTable::get_into(std::string_view key, std::string& out) const {
  return table_get_into(impl_->tree, key, out);
}

Result<bool> ReadOnlyTable::get_into(std::string_view key, std::string& out, HeldValue& held) const {
  // A short value is copied while its page is lent, so the lookup takes no reference on
  // it; a long one is not copied under the read cache's lock, nor at all.
  PageBytes page;
  std::string_view text;
  auto take = [&](PageId, const PageBytes& bytes, ByteView value) {
    if (value.size() <= kCopiedValueBytes) {
      out.assign(text_of(value));
    } else {
      page = bytes;
      text = text_of(value);
    }
  };
  auto found = impl_->tree.lend(bytes_of(key), ValueUse(take));
  if (!found) return forward_error(found);
  if (!*found || !page) {
    held.reset();
    return *found;
  }
  if (!held.page_) held.page_ = std::make_unique<PageBytes>();
  *held.page_ = std::move(page);
  held.text_ = text;
  return true;
}

Result<TableRange> ReadOnlyTable::range(std::optional<std::string_view> from) const {
  return range(KeyRange{from, std::nullopt, false});
}

Result<TableRange> ReadOnlyTable::range(const KeyRange& keys) const {
  return table_range(impl_->transaction, impl_->tree, keys);
}

std::uint64_t ReadOnlyTable::len() const { return impl_->tree.length(); }

ReadTransaction::ReadTransaction(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadTransaction::ReadTransaction(ReadTransaction&&) noexcept = default;
ReadTransaction& ReadTransaction::operator=(ReadTransaction&&) noexcept = default;
ReadTransaction::~ReadTransaction() = default;

Expected<ReadTransaction, TransactionBeginError> ReadTransaction::begin(std::shared_ptr<PageManager> pages,
                                                                        std::shared_ptr<TransactionRegistry> registry,
                                                                        std::shared_ptr<TableLookupCache> lookups) {
  // Both shared pointers are still needed by this call, so they are moved into the Impl
  // afterwards.
  const CommittedRoots roots = registry->begin_read([&] { return pages->committed_roots(); });
  return ReadTransaction(std::make_shared<Impl>(std::move(pages), std::move(registry), std::move(lookups), roots));
}

TransactionId ReadTransaction::id() const { return impl_->id; }

Result<std::vector<std::string>> ReadTransaction::table_names() const {
  return catalog_names(TableCatalog(impl_->store, impl_->tables_root));
}

Expected<ReadOnlyTable, TableOpenError> ReadTransaction::open_table(const TableSpec& spec) const {
  auto& t = *impl_;
  std::optional<TableState> state = t.lookups->find(t.tables_root, spec.name, spec.key, spec.value);
  if (!state) {
    auto opened = TableCatalog(t.store, t.tables_root).open_table(spec.name, spec.key, spec.value);
    if (!opened) return unexpected(std::move(opened.error()));
    t.lookups->remember(t.tables_root, spec.name, spec.key, spec.value, *opened);
    state = *opened;
  }
  return ReadOnlyTable(std::make_unique<ReadOnlyTable::Impl>(impl_, t.store, state->root,
                                                            table_format(spec.key, spec.value)));
}

// ---- Write transactions ----

struct ReadWriteTransaction::Impl {
  std::shared_ptr<PageManager> pages;
  std::shared_ptr<TransactionRegistry> registry;
  PageManagerStore store;
  const TransactionId id;

  std::mutex mutex;  // guards everything below
  // Committed pages that this transaction's table changes no longer use.
  std::vector<PageId> freed_pages;
  // Committed pages of the freed-pages tree itself that its changes no longer use; they
  // are released once the commit is durable.
  std::vector<PageId> post_commit_frees;
  TableCatalog user;
  TableCatalog system;
  TreeWriter freed_tree;
  std::map<std::string, CallSite, std::less<>> open_tables;
  bool completed = false;
  bool freed_tree_abandoned = false;
  std::atomic<bool> ended{false};  // the write slot is given back

  Impl(std::shared_ptr<PageManager> p, std::shared_ptr<TransactionRegistry> r, TransactionId own,
       const CommittedRoots& roots)
      : pages(std::move(p)), registry(std::move(r)), store(*pages), id(own),
        user(store, roots.tables_root, freed_pages), system(store, roots.system_tables_root, freed_pages),
        freed_tree(store, roots.freed_pages_root, kFreedPagesFormat, post_commit_frees) {}

  ~Impl() { end(); }

  // Gives the write slot back, once; a transaction never finished is aborted first.
  void end() noexcept {
    // Reached from commit, abort, the handle's destructor or move assignment, and ~Impl; the
    // exchange lets the first caller through and turns the others away. It also makes usable()
    // refuse further work before the discard below begins.
    if (ended.exchange(true)) return;
    try {
      std::lock_guard lock(mutex);
      if (!completed && !pages->needs_recovery()) (void)discard_locked();
      // A Table may outlive the handle. Its destructor checks this flag, so it does not stage a
      // root after the transaction is over.
      completed = true;
    } catch (...) {
      pages->mark_needs_recovery();
    }
    try {
      poison_on_failure(registry->end_write(id), *pages);
    } catch (...) {
      pages->mark_needs_recovery();
    }
  }

  // The abort: staged table states cleared, every page allocated since the last commit
  // released. Under the lock.
  Result<void> discard_locked() {
    user.clear_pending();
    system.clear_pending();
    return pages->discard_uncommitted();
  }

  Result<void> usable() const {
    if (ended.load()) return assertion_failed("write transaction used after it ended");
    return {};
  }

  // Freed-pages records that no live reader can reach any more.
  struct ExpiredRecords {
    // Owned copies of the encoded keys, because the tree they come from is changed when they are
    // removed later.
    std::vector<std::array<std::uint8_t, FreedPagesKey::kEncodedLen>> keys;
    std::vector<PageId> pages;
  };

  Result<void> commit_locked();
  // Damage met in the file, as opposed to a failure of the storage or of this process.
  bool is_damage(const PageStoreError& error) const {
    return error.is<PageStoreError::Corrupted>() && !pages->needs_recovery();
  }
  // A damaged freed-pages tree must not stop writing, nor be edited: the commit starts a
  // new, empty one. The pages that the old one lists, and its own pages, stay allocated
  // (leaked, never freed on the word of damaged records) and the file is left to the
  // next open's repair, which rebuilds the allocator state from the trees and finds them
  // free.
  void abandon_freed_tree() {
    freed_tree_abandoned = true;
    post_commit_frees.clear();
    freed_tree = TreeWriter(store, std::nullopt, kFreedPagesFormat, post_commit_frees);
    pages->repair_at_next_open();
  }
  Result<void> collect_expired_records(TransactionId free_limit, ExpiredRecords& out);
  // The steps of the commit from the first page given back to the allocator on.
  Result<void> release_expired_records(const ExpiredRecords& expired);
  Result<void> store_freed_pages();
};

Result<void> ReadWriteTransaction::Impl::commit_locked() {
  // Nothing may be released once the file needs recovery: the allocator is already out
  // of step with the trees.
  if (pages->needs_recovery()) return unexpected(pages->recovery_pending_error());
  if (!open_tables.empty()) {
    auto open = open_tables.begin()->first;
    (void)discard_locked();
    return assertion_failed("commit while table '" + open + "' is still open");
  }
  const TransactionId free_limit = registry->free_limit(id);

  // Until a page goes back to the allocator, a failure takes the abort path and leaves
  // the database usable.
  auto user_root = user.flush_updates();
  if (!user_root) {
    (void)discard_locked();
    return forward_error(user_root);
  }
  auto system_root = system.flush_updates();
  if (!system_root) {
    (void)discard_locked();
    return forward_error(system_root);
  }
  // Every expired record is read before anything is released. A freed-pages tree that
  // turns out damaged on the way is not built upon, and does not stop the commit: see
  // abandon_freed_tree.
  ExpiredRecords expired;
  Result<void> released;
  if (auto collected = collect_expired_records(free_limit, expired); !collected) {
    if (!is_damage(collected.error())) {
      (void)discard_locked();
      return collected;
    }
    abandon_freed_tree();
  } else {
    released = release_expired_records(expired);
    if (!released && is_damage(released.error())) {
      released = {};
      abandon_freed_tree();
    }
  }
  if (released) {
    released = store_freed_pages();
    if (!released && is_damage(released.error()) && !freed_tree_abandoned) {
      abandon_freed_tree();
      released = store_freed_pages();
    }
  }
  std::optional<TreeRoot> freed_root;
  if (released) {
    auto settled = freed_tree.settle_checksums();
    if (settled) {
      freed_root = *settled;
    } else {
      released = forward_error(settled);
    }
  }
  if (released) {
    released = pages->commit(*user_root, *system_root, freed_root, id, /*two_phase=*/false, /*allow_shrink=*/true);
  }
  if (released) {
    for (PageId page : std::exchange(post_commit_frees, {})) {
      released = pages->free(page);
      if (!released) break;
    }
  }
  // From the first release on, the allocator and the committed trees may disagree.
  if (!released) pages->mark_needs_recovery();
  return released;
}

Result<void> ReadWriteTransaction::Impl::collect_expired_records(TransactionId free_limit, ExpiredRecords& out) {
  // A record names pages to free, and a page number changed by damage still reads as a
  // well-formed record: it would free a page in use. Every page of the walk is checked
  // against its parent's checksum as it is read, so such damage is an error here.
  const auto end = FreedPagesKey{free_limit, 0}.encode();
  WalkBounds bounds;
  bounds.before = ByteView(end);
  auto records = TreeReader(store, freed_tree.root(), kFreedPagesFormat, ReadHint::None).walk(bounds);
  return for_each_pair(std::move(records), [&](ByteView key, ByteView record) -> Result<void> {
    if (key.size() != FreedPagesKey::kEncodedLen) {
      return corrupted("Freed pages key of " + std::to_string(key.size()) + " bytes");
    }
    auto listed = FreedPagesRecord::pages_of(record);
    if (!listed) return forward_error(listed);
    std::copy(key.begin(), key.end(), out.keys.emplace_back().begin());
    out.pages.insert(out.pages.end(), listed->begin(), listed->end());
    return {};
  });
}

Result<void> ReadWriteTransaction::Impl::release_expired_records(const ExpiredRecords& expired) {
  // Nothing is undone when a step fails halfway; commit_locked then marks the file for recovery.
  // Nodes that the removals drop from the tree are added to post_commit_frees, not freed on the
  // spot.
  for (PageId page : expired.pages) NESK_TRY(pages->free(page));
  for (const auto& key : expired.keys) NESK_TRY(freed_tree.remove(ByteView(key)));
  return {};
}

// Moves freed_pages into records of the freed-pages tree under this transaction's id, where a
// later commit finds them once free_limit has passed it. Storing a record changes that same tree
// and can itself drop pages. Without savepoints those wait in post_commit_frees, which is enough
// because read transactions hold just the tables root; with savepoints they join freed_pages, so
// the loop runs until no pages are left over.
Result<void> ReadWriteTransaction::Impl::store_freed_pages() {
  const bool savepoints = registry->any_savepoint();
  // With savepoints, pages of the freed-pages tree may still be part of a saved state.
  auto keep_post_commit_frees = [&] {
    if (!savepoints) return;
    freed_pages.insert(freed_pages.end(), post_commit_frees.begin(), post_commit_frees.end());
    post_commit_frees.clear();
  };
  keep_post_commit_frees();
  std::uint64_t sequence = 0;
  while (!freed_pages.empty()) {
    FreedPagesRecord record;
    const std::size_t take = std::min(FreedPagesRecord::kMaxPages, freed_pages.size());
    // Records are filled from the end of the list, so the taken pages can be cut off without
    // moving the rest. If a record held 3 pages, a list of 7 would become records of 3, 3 and 1
    // under sequences 0, 1 and 2.
    for (std::size_t i = freed_pages.size() - take; i < freed_pages.size(); ++i) record.push(freed_pages[i]);
    // Has to come before keep_post_commit_frees appends to the list; cutting the tail afterwards
    // would drop the new pages and keep the ones already recorded.
    freed_pages.resize(freed_pages.size() - take);
    const auto key = FreedPagesKey{id, sequence}.encode();
    NESK_TRY(freed_tree.insert(ByteView(key), record.bytes()));
    keep_post_commit_frees();
    ++sequence;
  }
  return {};
}

struct Table::Impl {
  std::shared_ptr<ReadWriteTransaction::Impl> transaction;
  std::string name;
  TreeWriter tree;

  // Closing a table is what hands its changes to the transaction: the name becomes free again and
  // the current root and length are staged for the commit. The lock is released inside the body,
  // before the members go. Dropping transaction may then run the last ~Impl, whose end() takes the
  // same mutex.
  ~Impl() {
    auto& t = *transaction;
    try {
      std::lock_guard lock(t.mutex);
      t.open_tables.erase(name);
      if (!t.completed) t.user.stage_update(name, TableState{tree.root(), tree.length()});
    } catch (...) {
      t.pages->mark_needs_recovery();
    }
  }
};

Table::Table(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

Result<std::optional<std::string>> Table::get(std::string_view key) const {
  // After the end of the transaction its uncommitted pages may have been released, so the tree
  // held here must not be read any more.
  NESK_TRY(impl_->transaction->usable());
  return table_get(impl_->tree.reader(), key);
}

Result<bool> Table::get_into(std::string_view key, std::string& out) const {
  NESK_TRY(impl_->transaction->usable());
  return table_get_into(impl_->tree.reader(), key, out);
}

Result<TableRange> Table::range(std::optional<std::string_view> from) const {
  return range(KeyRange{from, std::nullopt, false});
}

Result<TableRange> Table::range(const KeyRange& keys) const {
  NESK_TRY(impl_->transaction->usable());
  return table_range(impl_->transaction, impl_->tree.reader(), keys);
}

std::uint64_t Table::len() const { return impl_->tree.length(); }

Result<void> Table::insert(std::string_view key, std::string_view value) {
  NESK_TRY(impl_->transaction->usable());
  NESK_TRY(impl_->tree.insert(bytes_of(key), bytes_of(value)));
  return {};
}

Result<bool> Table::remove(std::string_view key) {
  NESK_TRY(impl_->transaction->usable());
  auto removed = impl_->tree.remove(bytes_of(key));
  if (!removed) return forward_error(removed);
  // The tree's removal yields the old value if there was one, so false means the key was not
  // present and is not an error.
  return removed->has_value();
}

ReadWriteTransaction::ReadWriteTransaction(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadWriteTransaction::ReadWriteTransaction(ReadWriteTransaction&&) noexcept = default;
// A defaulted assignment would just drop the pointer. An open Table or range can still share the
// old Impl, and the write slot would stay taken until that went away, so the old transaction is
// ended explicitly.
ReadWriteTransaction& ReadWriteTransaction::operator=(ReadWriteTransaction&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->end();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ReadWriteTransaction::~ReadWriteTransaction() {
  // A moved-from handle has no Impl and nothing to end.
  if (impl_) impl_->end();
}

Expected<ReadWriteTransaction, TransactionBeginError> ReadWriteTransaction::begin(
    std::shared_ptr<PageManager> pages, std::shared_ptr<TransactionRegistry> registry) {
  auto id = registry->begin_write();
  if (!id) return unexpected(TransactionBeginError(std::move(id.error())));
  // Read after the slot is taken: begin_write may have waited for another writer, and roots read
  // earlier would miss what that writer committed.
  const CommittedRoots roots = pages->committed_roots();
  return ReadWriteTransaction(std::make_shared<Impl>(std::move(pages), std::move(registry), *id, roots));
}

TransactionId ReadWriteTransaction::id() const { return impl_->id; }

Expected<Table, TableOpenError> ReadWriteTransaction::open_table(const TableSpec& spec, CallSite where) {
  auto& t = *impl_;
  auto usable = t.usable();
  if (!usable) return unexpected(TableOpenError(std::move(usable.error())));
  std::lock_guard lock(t.mutex);
  // Two writers over one table would each stage their own root on closing, and the later would
  // replace the earlier one's changes.
  if (auto open = t.open_tables.find(spec.name); open != t.open_tables.end()) {
    return unexpected(TableOpenError(TableOpenError::TableAlreadyOpen{spec.name, open->second.location()}));
  }
  auto state = t.user.open_table(spec.name, spec.key, spec.value);
  if (!state) return unexpected(std::move(state.error()));
  // Recorded after the catalog has opened the table, so a failed open does not leave a name behind
  // that would block the commit.
  t.open_tables.emplace(spec.name, where);
  return Table(std::unique_ptr<Table::Impl>(new Table::Impl{
      impl_, spec.name, TreeWriter(t.store, state->root, table_format(spec.key, spec.value), t.freed_pages)}));
}

Result<std::vector<std::string>> ReadWriteTransaction::table_names() const {
  auto& t = *impl_;
  NESK_TRY(t.usable());
  std::lock_guard lock(t.mutex);
  return catalog_names(t.user);
}

Expected<void, TransactionCommitError> ReadWriteTransaction::commit() {
  auto& t = *impl_;
  auto usable = t.usable();
  if (!usable) return unexpected(TransactionCommitError(std::move(usable.error())));
  Result<void> committed;
  {
    std::lock_guard lock(t.mutex);
    // Set whether or not the commit succeeds, so the transaction is over either way and end() does
    // not discard a second time: commit_locked has already done so on its early failures.
    t.completed = true;
    committed = t.commit_locked();
  }
  // Called outside the block above because end() locks the same mutex, which is not recursive.
  t.end();
  if (!committed) return unexpected(TransactionCommitError(std::move(committed.error())));
  return {};
}

Result<void> ReadWriteTransaction::abort() {
  auto& t = *impl_;
  NESK_TRY(t.usable());
  Result<void> discarded;
  {
    std::lock_guard lock(t.mutex);
    // Tells end() below that the discard has been done here, where its result can be returned to
    // the caller.
    t.completed = true;
    discarded = t.discard_locked();
  }
  t.end();
  return discarded;
}

Result<void> ReadWriteTransaction::restore_savepoints() {
  auto& t = *impl_;
  NESK_TRY(t.usable());
  std::lock_guard lock(t.mutex);
  auto next = t.system.open_table(system_table::kNextSavepointId, system_table::unit_type(),
                                  system_table::savepoint_id_type());
  if (!next) return unexpected(next.error().into_storage_for_system_table());
  auto value = TreeReader(t.store, next->root, table_format(system_table::unit_type(), system_table::savepoint_id_type()),
                          ReadHint::None)
                   .get(ByteView());
  if (!value) return forward_error(value);
  if (*value) {
    const ByteView bytes = (*value)->bytes();
    if (bytes.size() != 8) return corrupted("Savepoint counter of " + std::to_string(bytes.size()) + " bytes");
    NESK_TRY(t.registry->restore_savepoint_counter(SavepointId{load_u64(bytes.data())}));
  }
  auto saved = t.system.open_table(system_table::kPersistentSavepoints, system_table::savepoint_id_type(),
                                   system_table::serialized_savepoint_type());
  if (!saved) return unexpected(saved.error().into_storage_for_system_table());
  auto saved_states = TreeReader(t.store, saved->root,
                                 table_format(system_table::savepoint_id_type(), system_table::serialized_savepoint_type()),
                                 ReadHint::None)
                          .walk();
  return for_each_pair(std::move(saved_states), [&](ByteView, ByteView record) -> Result<void> {
    auto savepoint = SerializedSavepoint::decode(record);
    if (!savepoint) return forward_error(savepoint);
    t.registry->register_persistent_savepoint(SavepointId{savepoint->savepoint_id}, savepoint->transaction_id);
    return {};
  });
}

}  // namespace nesk
