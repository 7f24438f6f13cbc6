// An open engine file. Create-or-open makes a new database in a missing or empty file,
// opens an existing one and repairs it first when it was not closed cleanly. Dropping the
// database closes it once no transaction holds it any longer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "error.h"
#include "expected.h"
#include "transactions.h"

namespace nesk {

class BackingStore;
class PageManager;
class TableLookupCache;
class TransactionRegistry;

// Handed to the repair callback; the callback may set `abort_requested`.
struct RepairProgress {
  double progress = 0.0;  // 0 to 1
  bool abort_requested = false;
};

struct DatabaseOptions {
  std::uint32_t page_size = 4096;
  // Data pages of a full region for a new file; none: the engine's default.
  std::optional<std::uint32_t> region_max_data_pages;
  std::uint64_t read_cache_bytes = 966'367'638;
  std::uint64_t write_buffer_bytes = 107'374'182;
  // Told how far a repair has come; none: the repair runs to its end unreported.
  std::function<void(RepairProgress&)> repair_callback;
};

class EngineDatabase {
 public:
  // Opens the file at `path` (creating it when missing) with an exclusive lock;
  // DatabaseAlreadyOpen while another handle, in this process or another, holds it.
  static Expected<EngineDatabase, DatabaseOpenError> create(const std::string& path,
                                                            const DatabaseOptions& options = {});
  // The same over any storage (the engine's tests use in-memory and failing ones).
  static Expected<EngineDatabase, DatabaseOpenError> open(std::unique_ptr<BackingStore> store,
                                                          const DatabaseOptions& options = {});

  EngineDatabase(EngineDatabase&&) noexcept;
  EngineDatabase& operator=(EngineDatabase&&) noexcept;
  ~EngineDatabase();

  Expected<ReadTransaction, TransactionBeginError> begin_read() const;
  // Waits while another write transaction is live.
  Expected<ReadWriteTransaction, TransactionBeginError> begin_write() const;

  // For the engine's own tests and tools.
  PageManager& page_manager() const noexcept { return *page_manager_; }
  TransactionRegistry& registry() const noexcept { return *registry_; }

 private:
  EngineDatabase(std::shared_ptr<PageManager> page_manager, std::shared_ptr<TransactionRegistry> registry);

  std::shared_ptr<PageManager> page_manager_;
  std::shared_ptr<TransactionRegistry> registry_;
  std::shared_ptr<TableLookupCache> lookups_;
};

}  // namespace nesk
