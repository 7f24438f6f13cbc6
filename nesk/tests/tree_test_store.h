// The tree tests' storage: a real page manager over an in-memory file, behind the tree's
// page calls, which poisons every page the moment it is freed. Until a page is allocated
// again, reading it yields a page of kPoison bytes (which no tree accepts) and is counted,
// and writing it fails, so a use of a freed page shows.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "test_storage.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_store/page_manager.h"

namespace nesk::testing {

class PoisoningStore final : public PageStore {
 public:
  static constexpr std::uint8_t kPoison = 0xdb;

  // Small regions keep a new file small; the page size is the engine's unless a test
  // wants small pages.
  static std::unique_ptr<PoisoningStore> create(std::uint32_t page_size = 4096,
                                                std::uint32_t region_pages = 4096);

  std::uint32_t page_size() const override { return pages_->page_size(); }
  Result<PageRef> read_page(PageId page, ReadHint hint, const RangeCheck* check) override;
  Result<PageMut> write_page(PageId page) override;
  Result<PageMut> allocate(std::uint64_t bytes, PagePriority priority) override;
  Result<void> free(PageId page) override;
  Result<bool> release_if_uncommitted(PageId page) override;
  bool uncommitted(PageId page) const override { return pages_->uncommitted(page); }

  PageManager& manager() { return *pages_; }
  // Commits the page manager (the trees' roots are the tests' business).
  Result<void> commit();
  // Frees every page allocated since the last commit, poisoning them.
  Result<void> discard();

  // Pages allocated since the last commit and not released again.
  const std::set<PageId>& live_uncommitted() const { return live_uncommitted_; }
  std::uint64_t allocations() const { return allocations_; }
  std::uint64_t poisoned_reads() const { return poisoned_reads_; }
  std::uint64_t reads() const { return reads_; }
  // The n-th allocation from now fails with an I/O error (0: never).
  void fail_allocation_after(std::uint64_t n) { fail_after_ = n; }

 private:
  explicit PoisoningStore(std::unique_ptr<PageManager> pages) : pages_(std::move(pages)) {}
  void poison(PageId page);

  std::unique_ptr<PageManager> pages_;
  std::set<PageId> poisoned_;
  std::set<PageId> live_uncommitted_;
  std::uint64_t allocations_ = 0;
  std::uint64_t poisoned_reads_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t fail_after_ = 0;
  std::uint64_t next_commit_ = 1;
};

}  // namespace nesk::testing
