// The tree tests' storage, which poisons every page the moment it is freed.
#include "tree_test_store.h"

#include <vector>

namespace nesk::testing {

// Forwards page calls to a page manager while tracking page ids in two sets: those freed and those
// allocated since the last commit. Allocating moves an id into the live set, and freeing,
// releasing or discarding moves it to the poisoned one. Gives null if the manager cannot be opened
// or writing cannot start.
std::unique_ptr<PoisoningStore> PoisoningStore::create(std::uint32_t page_size, std::uint32_t region_pages) {
  PageManagerOptions options;
  options.page_size = page_size;
  options.region_max_data_pages = region_pages;
  auto pm = PageManager::open_or_create(MemoryStore::create().first, options);
  if (!pm) return nullptr;
  if (!(*pm)->start_writing()) return nullptr;
  return std::unique_ptr<PoisoningStore>(new PoisoningStore(std::move(*pm)));
}

void PoisoningStore::poison(PageId page) {
  poisoned_.insert(page);
  live_uncommitted_.erase(page);
}

Result<PageRef> PoisoningStore::read_page(PageId page, ReadHint hint, const RangeCheck* check) {
  ++reads_;
  if (poisoned_.count(page) != 0) {
    ++poisoned_reads_;
    // Widened before the shift; a page of order 2 with 4096-byte pages gives 16384 bytes of
    // pattern.
    std::vector<std::uint8_t> pattern(std::size_t{page_size()} << page.order, kPoison);
    return PageRef{page, *PageBytes::copy_of(pattern)};
  }
  return pages_->read_page(page, hint, check);
}

Result<PageMut> PoisoningStore::write_page(PageId page) {
  if (poisoned_.count(page) != 0) return assertion_failed("write to freed page " + page.to_string());
  return pages_->write_page(page);
}

Result<PageMut> PoisoningStore::allocate(std::uint64_t bytes, PagePriority priority) {
  // Set to 3, two calls pass and the third fails before reaching the manager; the counter then
  // rests at 0, so later calls pass.
  if (fail_after_ != 0 && --fail_after_ == 0) return unexpected(IoError::from_errno(28));  // ENOSPC
  auto page = pages_->allocate(bytes, priority);
  if (!page) return page;
  ++allocations_;
  poisoned_.erase(page->id);
  live_uncommitted_.insert(page->id);
  return page;
}

Result<void> PoisoningStore::free(PageId page) {
  // Poisoned only once the manager has accepted the free, so a failed one leaves the page usable.
  NESK_TRY(pages_->free(page));
  poison(page);
  return {};
}

Result<bool> PoisoningStore::release_if_uncommitted(PageId page) {
  auto released = pages_->release_if_uncommitted(page);
  if (released && *released) poison(page);
  return released;
}

Result<void> PoisoningStore::commit() {
  NESK_TRY(pages_->commit(std::nullopt, std::nullopt, std::nullopt, TransactionId{next_commit_++}, false, false));
  live_uncommitted_.clear();
  return {};
}

Result<void> PoisoningStore::discard() {
  // A copy, because poison() erases from the live set during the loop below.
  std::set<PageId> dropped = live_uncommitted_;
  NESK_TRY(pages_->discard_uncommitted());
  for (PageId page : dropped) poison(page);
  return {};
}

}  // namespace nesk::testing
