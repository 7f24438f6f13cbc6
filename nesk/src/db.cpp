// Opening an engine file: a new file is created, an existing one opened, and one left open
// repaired first (the primary commit slot's trees are checked, the other slot is taken when
// they fail, and the allocator state is rebuilt from the trees kept); then its transactions.
#include "db.h"

#include <vector>

#include "transaction_tracker.h"
#include "tree_store/btree.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_store/backing_store.h"
#include "tree_store/page_store/page_manager.h"
#include "tree_store/table_tree.h"
#include "tree_store/table_tree_base.h"

namespace nesk {

namespace {

using OpenResult = Expected<void, DatabaseOpenError>;

// Reports progress to the callback; true when it asks to stop.
bool abort_requested(const DatabaseOptions& options, double progress) {
  // Without a callback nothing can stop the repair, and it runs to its end or to its first error.
  if (!options.repair_callback) return false;
  RepairProgress report{progress, false};
  // The callback gets the local report itself, and the flag is read back after it returns, so a
  // callback that leaves the flag alone lets the repair go on.
  options.repair_callback(report);
  return report.abort_requested;
}

// Damage found while verifying means the slot does not pass; storage failures end the repair.
Result<bool> passes(Result<bool> checked) {
  // Only corruption turns into a plain false, which lets repair() try the other slot. Any other
  // error stays an error: a failed read says nothing about the slot, and falling back on it could
  // drop a good last commit.
  if (!checked && checked.error().is<PageStoreError::Corrupted>()) return false;
  return checked;
}

// Whether the primary slot and every tree it names check out.
Result<bool> primary_slot_passes(PageManager& pages, PageStore& store) {
  // A slot already known to be damaged is refused before its roots are read, since they could name
  // any page.
  if (pages.repair_info().primary_damaged) return false;
  const CommittedRoots roots = pages.committed_roots();
  for (const auto& root : {roots.tables_root, roots.system_tables_root}) {
    auto ok = passes(TableCatalog(store, root).verify_all());
    // Hands back either the error or the false; the first tree that fails settles the answer and
    // the rest are not read.
    if (!ok || !*ok) return ok;
  }
  return passes(check_tree(store, roots.freed_pages_root, kFreedPagesFormat.key_width, kFreedPagesFormat.value_width));
}

Result<void> claim_tree(PageManager& pages, PageStore& store, const std::optional<TreeRoot>& root,
                        const TreeFormat& format, PageManager::ClaimMode mode) {
  PageVisitor visitor(store, root, format, ReadHint::Clean);
  // The visitor is pulled one page at a time, so the claim runs while the tree is being walked,
  // and an error from the walk reaches claim_pages as the result of a pull.
  return pages.claim_pages([&] { return visitor.next(); }, mode);
}

// A table tree and every table it names.
Result<void> claim_catalog(PageManager& pages, PageStore& store, const std::optional<TreeRoot>& root) {
  NESK_TRY(claim_tree(pages, store, root, kCatalogFormat, PageManager::ClaimMode::Unique));
  // Key and value widths differ from table to table, so each tree is walked with the format built
  // from its own descriptor.
  return TableCatalog(store, root).for_each_table([&](std::string_view, const TableDescriptor& d) {
    return claim_tree(pages, store, d.root, table_format(d), PageManager::ClaimMode::Unique);
  });
}

// The freed-pages tree's own pages, then every page its records list.
Result<void> claim_freed_pages(PageManager& pages, PageStore& store, const std::optional<TreeRoot>& root) {
  NESK_TRY(claim_tree(pages, store, root, kFreedPagesFormat, PageManager::ClaimMode::AllowDuplicates));
  auto records = TreeReader(store, root, kFreedPagesFormat, ReadHint::Clean).walk();
  return for_each_pair(std::move(records), [&](ByteView, ByteView record) -> Result<void> {
    auto listed = FreedPagesRecord::pages_of(record);
    if (!listed) return forward_error(listed);
    // The position starts again for each record and is captured by reference, so it survives
    // between pulls. For a record of two pages the pulls give listed[0], listed[1], then an empty
    // optional, which ends the claim.
    std::size_t next = 0;
    return pages.claim_pages(
        [&]() -> Result<std::optional<PageId>> {
          if (next == listed->size()) return std::optional<PageId>();
          return std::optional<PageId>((*listed)[next++]);
        },
        PageManager::ClaimMode::Listed);
  });
}

// Rebuilds the allocator state from the trees of the slot that checks out, and commits
// it. A slot whose own checksum failed is never adopted.
OpenResult repair(PageManager& pages, const DatabaseOptions& options) {
  PageManagerStore store(pages);
  auto ok = primary_slot_passes(pages, store);
  if (!ok) return unexpected(DatabaseOpenError(std::move(ok.error())));
  if (!*ok) {
    // Reported only when the primary slot failed; with a good primary the progress goes from 0.0
    // straight to 0.6.
    if (abort_requested(options, 0.3)) return unexpected(DatabaseOpenError(DatabaseOpenError::RepairAborted{}));
    const PageStoreError all_corrupted =
        PageStoreError::corrupted("Failed to repair database. All roots are corrupted");
    if (pages.repair_info().secondary_damaged) return unexpected(DatabaseOpenError(all_corrupted));
    // From here on the primary slot means the other one, so the same check and the later
    // committed_roots() call apply to it unchanged.
    pages.use_secondary_slot();
    // Pages cached while the first slot was checked must not answer for the second check.
    pages.drop_read_cache();
    ok = primary_slot_passes(pages, store);
    if (!ok) return unexpected(DatabaseOpenError(std::move(ok.error())));
    if (!*ok) return unexpected(DatabaseOpenError(all_corrupted));
  }
  if (abort_requested(options, 0.6)) return unexpected(DatabaseOpenError(DatabaseOpenError::RepairAborted{}));

  // Read only after the slot is settled; the claims and the commit below use this one copy, so
  // what is committed is what was claimed.
  const CommittedRoots roots = pages.committed_roots();
  auto rebuilt = [&]() -> Result<void> {
    // The reset has to come before the claims, as it would wipe out any made earlier.
    NESK_TRY(pages.reset_allocators());
    NESK_TRY(claim_catalog(pages, store, roots.tables_root));
    NESK_TRY(claim_freed_pages(pages, store, roots.freed_pages_root));
    return {};
  }();
  if (!rebuilt) return unexpected(DatabaseOpenError(std::move(rebuilt.error())));
  // The last point at which the callback can stop the repair. The commit comes after it, so an
  // aborted repair has committed nothing.
  if (abort_requested(options, 0.9)) return unexpected(DatabaseOpenError(DatabaseOpenError::RepairAborted{}));
  auto finished = [&]() -> Result<void> {
    // The last trees to claim. All of them must be claimed before finish_repair(), or pages still
    // in use would be missing from the rebuilt state.
    NESK_TRY(claim_catalog(pages, store, roots.system_tables_root));
    NESK_TRY(pages.finish_repair());
    pages.drop_read_cache();
    // The repair's commit takes the next id and keeps the roots as they are: if the kept slot's
    // last commit was 41, this one is 42 with the same trees.
    const TransactionId id = pages.last_committed_id().next();
    return pages.commit(roots.tables_root, roots.system_tables_root, roots.freed_pages_root, id,
                        /*two_phase=*/true, /*allow_shrink=*/false);
  }();
  if (!finished) return unexpected(DatabaseOpenError(std::move(finished.error())));
  return {};
}

}  // namespace

EngineDatabase::EngineDatabase(std::shared_ptr<PageManager> page_manager, std::shared_ptr<TransactionRegistry> registry)
    : page_manager_(std::move(page_manager)), registry_(std::move(registry)),
      lookups_(std::make_shared<TableLookupCache>()) {}
EngineDatabase::EngineDatabase(EngineDatabase&&) noexcept = default;
EngineDatabase& EngineDatabase::operator=(EngineDatabase&&) noexcept = default;
EngineDatabase::~EngineDatabase() = default;

Expected<EngineDatabase, DatabaseOpenError> EngineDatabase::create(const std::string& path,
                                                                   const DatabaseOptions& options) {
  auto file = FileBackend::open(path);
  if (!file) return unexpected(std::move(file.error()));
  return open(std::move(*file), options);
}

Expected<EngineDatabase, DatabaseOpenError> EngineDatabase::open(std::unique_ptr<BackingStore> store,
                                                                 const DatabaseOptions& options) {
  PageManagerOptions page_options;
  page_options.page_size = options.page_size;
  // Left unset, the page manager's own default region size stands.
  if (options.region_max_data_pages) page_options.region_max_data_pages = *options.region_max_data_pages;
  page_options.read_cache_bytes = options.read_cache_bytes;
  page_options.write_buffer_bytes = options.write_buffer_bytes;
  auto opened = PageManager::open_or_create(std::move(store), page_options);
  if (!opened) return unexpected(std::move(opened.error()));
  std::shared_ptr<PageManager> pages(std::move(*opened));

  if (pages->needs_recovery()) {
    // Asked before any tree is checked, so a callback can refuse the repair outright.
    if (abort_requested(options, 0.0)) return unexpected(DatabaseOpenError(DatabaseOpenError::RepairAborted{}));
    auto repaired = repair(*pages, options);
    if (!repaired) return unexpected(std::move(repaired.error()));
  }
  // Comes after the repair, so a file whose repair failed or was aborted never gets this far.
  if (auto writing = pages->start_writing(); !writing) return unexpected(DatabaseOpenError(std::move(writing.error())));

  // Created after the repair so that it starts from the id the repair committed, not the one found
  // in the file.
  auto registry = std::make_shared<TransactionRegistry>(pages->last_committed_id());
  auto restored = [&]() -> Result<void> {
    // This write transaction serves only to load the savepoints into the registry's bookkeeping
    // and is then aborted, so opening commits no changes through it.
    auto transaction = ReadWriteTransaction::begin(pages, registry);
    if (!transaction) return unexpected(transaction.error().into_storage());
    NESK_TRY(transaction->restore_savepoints());
    return transaction->abort();
  }();
  if (!restored) return unexpected(DatabaseOpenError(std::move(restored.error())));
  return EngineDatabase(std::move(pages), std::move(registry));
}

Expected<ReadTransaction, TransactionBeginError> EngineDatabase::begin_read() const {
  // Read transactions begun here share one lookup cache, which lives as long as the database;
  // write transactions are not given it.
  return ReadTransaction::begin(page_manager_, registry_, lookups_);
}

Expected<ReadWriteTransaction, TransactionBeginError> EngineDatabase::begin_write() const {
  return ReadWriteTransaction::begin(page_manager_, registry_);
}

}  // namespace nesk
