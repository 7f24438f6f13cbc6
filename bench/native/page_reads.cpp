// The engine's read path under concurrency: reader threads fetch committed pages that sit in
// the read cache, as read transactions do, while one writer commits a transaction after
// another. Figures are page reads per second over all readers; the writer's commit rate
// is reported beside them.
//
//   build/nesk_bench --benchmark_filter=PageReads
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "memory_backing_store.h"
#include "tree_store/page_store/page_manager.h"

namespace {

using nesk::ByteView;
using nesk::IoResult;
using nesk::MutableByteView;
using nesk::PageId;

using nesk::bench::MemoryBackingStore;

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "page_reads: %s\n", what);
  std::exit(1);
}

constexpr std::size_t kReadPages = 8192;  // 32 MiB of 4 KiB pages, all in the read cache
constexpr std::uint64_t kPageSize = 4096;

// One database for every run: the pages the readers fetch, and the writer.
class Workload {
 public:
  Workload() {
    auto opened = nesk::PageManager::open_or_create(std::make_unique<MemoryBackingStore>());
    if (!opened || !(*opened)->start_writing()) give_up("cannot open the page manager");
    pm_ = std::move(*opened);
    for (std::size_t i = 0; i < kReadPages; ++i) {
      auto page = pm_->allocate(kPageSize, nesk::PagePriority::Low);
      if (!page) give_up("cannot allocate");
      std::memset(page->data(), static_cast<int>(i), page->size());
      page->data()[0] = 1;  // a leaf
      pages_.push_back(page->id);
    }
    commit(pages_.front());
    for (PageId page : pages_) {
      if (!pm_->read_page(page, nesk::ReadHint::Clean)) give_up("cannot read");
    }
    writer_ = std::thread([this] { write_until_stopped(); });
  }
  ~Workload() {
    stop_.store(true);
    writer_.join();
  }

  nesk::PageManager& pm() { return *pm_; }
  const std::vector<PageId>& pages() const { return pages_; }
  std::uint64_t commits() const { return commits_.load(std::memory_order_relaxed); }

 private:
  void commit(PageId root) {
    nesk::TreeRoot tree{root, nesk::Checksum{}, 1};
    next_id_ = next_id_.next();
    if (!pm_->commit(tree, std::nullopt, std::nullopt, next_id_, false, true)) give_up("cannot commit");
  }

  // Each commit publishes a new one-page tree and frees the page of the one before, which
  // no reader fetches.
  void write_until_stopped() {
    std::optional<PageId> previous;
    while (!stop_.load(std::memory_order_relaxed)) {
      PageId page;
      {
        auto fresh = pm_->allocate(kPageSize, nesk::PagePriority::High);
        if (!fresh) give_up("writer cannot allocate");
        std::memset(fresh->data(), 2, fresh->size());
        page = fresh->id;
      }
      commit(page);
      if (previous && !pm_->free(*previous)) give_up("writer cannot free");
      previous = page;
      commits_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::unique_ptr<nesk::PageManager> pm_;
  std::vector<PageId> pages_;
  nesk::TransactionId next_id_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> commits_{0};
  std::thread writer_;
};

Workload& workload() {
  static Workload w;
  return w;
}

void PageReadsWhileCommitting(benchmark::State& state) {
  Workload& w = workload();
  const std::vector<PageId>& pages = w.pages();
  // Each reader walks the pages with its own start and stride, as independent readers do.
  std::size_t at = static_cast<std::size_t>(state.thread_index()) * 977 % pages.size();
  const std::size_t stride = 2 * static_cast<std::size_t>(state.thread_index()) + 1;
  const std::uint64_t commits_before = w.commits();
  for (auto _ : state) {
    auto page = w.pm().read_page(pages[at], nesk::ReadHint::Clean);
    if (!page) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(page->data()[1]);
    at += stride;
    if (at >= pages.size()) at -= pages.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.thread_index() == 0) {
    state.counters["commits"] =
        benchmark::Counter(static_cast<double>(w.commits() - commits_before), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(PageReadsWhileCommitting)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
