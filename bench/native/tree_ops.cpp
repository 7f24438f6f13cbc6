// The tree store's costs: lookups and 10,000-pair walks on a tree of 100,000 pairs held
// in the read cache; 100,000 inserts in one transaction, in random and in sorted order;
// and one insert with its commit after another. Pages per insert or per commit are the
// pages the trees allocated (each one is written once).
//
//   build/nesk_bench --benchmark_filter=Tree
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "memory_backing_store.h"
#include "tree_store/btree.h"
#include "tree_store/btree_mutator.h"
#include "tree_store/page_store/page_manager.h"

namespace {

using namespace nesk;

[[noreturn]] void give_up(const char* what) {
  std::fprintf(stderr, "tree_ops: %s\n", what);
  std::exit(1);
}

constexpr std::size_t kPairs = 100000;
const TreeFormat kStrings = TreeFormat::of(codec::kString, codec::kString);

// The page manager's calls, counting the pages the trees allocate.
class CountingStore final : public PageStore {
 public:
  explicit CountingStore(PageManager& pages) : inner_(pages) {}
  std::uint32_t page_size() const override { return inner_.page_size(); }
  Result<PageRef> read_page(PageId page, ReadHint hint, const RangeCheck* check) override {
    return inner_.read_page(page, hint, check);
  }
  Result<PageMut> write_page(PageId page) override { return inner_.write_page(page); }
  Result<PageMut> allocate(std::uint64_t bytes, PagePriority priority) override {
    ++allocations;
    return inner_.allocate(bytes, priority);
  }
  Result<void> free(PageId page) override { return inner_.free(page); }
  Result<bool> release_if_uncommitted(PageId page) override { return inner_.release_if_uncommitted(page); }
  bool uncommitted(PageId page) const override { return inner_.uncommitted(page); }

  std::uint64_t allocations = 0;

 private:
  PageManagerStore inner_;
};

ByteView bytes_of(const std::string& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

std::string key_of(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "user:%010llu", static_cast<unsigned long long>(i));
  return buf;
}

const std::string kValue(24, 'v');

// A database of its own: page manager over a file in memory, the trees' store, one tree.
struct Database {
  Database() {
    auto opened = PageManager::open_or_create(std::make_unique<bench::MemoryBackingStore>());
    if (!opened || !(*opened)->start_writing()) give_up("cannot open the page manager");
    pm = std::move(*opened);
    store = std::make_unique<CountingStore>(*pm);
  }

  // Settles the tree and commits it; no reader is live, so freed pages go back at once.
  void commit(TreeWriter& tree, std::vector<PageId>& freed) {
    auto settled = tree.settle_checksums();
    if (!settled) give_up("cannot settle checksums");
    id = id.next();
    if (!pm->commit(*settled, std::nullopt, std::nullopt, id, false, false)) give_up("cannot commit");
    for (PageId page : freed) {
      if (!pm->free(page)) give_up("cannot free");
    }
    freed.clear();
    root = *settled;
  }

  void insert_all(const std::vector<std::uint64_t>& order) {
    std::vector<PageId> freed;
    TreeWriter tree(*store, root, kStrings, freed);
    for (std::uint64_t i : order) {
      if (!tree.insert(bytes_of(key_of(i)), bytes_of(kValue))) give_up("cannot insert");
    }
    commit(tree, freed);
  }

  std::unique_ptr<PageManager> pm;
  std::unique_ptr<CountingStore> store;
  std::optional<TreeRoot> root;
  TransactionId id;
};

std::vector<std::uint64_t> shuffled(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = 2 * i;  // odd numbers stay free for later inserts
  std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
  return order;
}

// 100,000 pairs, committed, every page read once so that the read cache holds the tree.
Database& loaded() {
  static Database* db = [] {
    auto* d = new Database;
    d->insert_all(shuffled(kPairs, 1));
    TreeReader reader(*d->store, d->root, kStrings, ReadHint::Clean);
    auto walk = reader.walk();
    if (!walk) give_up("cannot walk");
    std::size_t n = 0;
    while (true) {
      auto more = walk->next();
      if (!more) give_up("walk failed");
      if (!*more) break;
      ++n;
    }
    if (n != kPairs) give_up("the tree lost pairs");
    return d;
  }();
  return *db;
}

void TreeGet(benchmark::State& state) {
  Database& db = loaded();
  TreeReader reader(*db.store, db.root, kStrings, ReadHint::Clean);
  std::mt19937_64 rng(2);
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(2 * (rng() % kPairs)));
  std::size_t at = 0;
  for (auto _ : state) {
    auto value = reader.get(bytes_of(keys[at++ & 4095]));
    if (!value || !*value) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize((*value)->bytes().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(TreeGet);

// 10,000 pairs from a lower bound, as a prefix scan does.
void TreeWalk10k(benchmark::State& state) {
  Database& db = loaded();
  TreeReader reader(*db.store, db.root, kStrings, ReadHint::Clean);
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    std::string from = key_of(2 * (rng() % (kPairs - 10000)));
    auto walk = reader.walk(WalkBounds{bytes_of(from), std::nullopt});
    if (!walk) give_up("cannot walk");
    std::size_t bytes = 0;
    for (int i = 0; i < 10000; ++i) {
      auto more = walk->next();
      if (!more || !*more) give_up("walk ended early");
      bytes += walk->key().size() + walk->value().size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10000);
}
BENCHMARK(TreeWalk10k);

void inserts_in_one_transaction(benchmark::State& state, bool sorted) {
  std::vector<std::uint64_t> order = shuffled(kPairs, 4);
  if (sorted) std::sort(order.begin(), order.end());
  std::uint64_t pages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto db = std::make_unique<Database>();
    state.ResumeTiming();
    db->insert_all(order);
    pages += db->store->allocations;
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPairs));
  state.counters["pages_per_insert"] = static_cast<double>(pages) / static_cast<double>(state.iterations() * kPairs);
}

void TreeRandomInserts100k(benchmark::State& state) { inserts_in_one_transaction(state, false); }
BENCHMARK(TreeRandomInserts100k)->Unit(benchmark::kMillisecond)->Iterations(3);
void TreeSortedInserts100k(benchmark::State& state) { inserts_in_one_transaction(state, true); }
BENCHMARK(TreeSortedInserts100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// One new pair per transaction on a tree of 100,000 pairs: the copied path and the
// settling of its checksums, then the page manager's commit of the tree's root.
void TreeInsertCommit(benchmark::State& state) {
  static Database* db = [] {
    auto* d = new Database;
    d->insert_all(shuffled(kPairs, 5));
    return d;
  }();
  std::mt19937_64 rng(6);
  const std::uint64_t before = db->store->allocations;
  for (auto _ : state) {
    std::vector<PageId> freed;
    TreeWriter tree(*db->store, db->root, kStrings, freed);
    if (!tree.insert(bytes_of(key_of(2 * (rng() % (kPairs * 4)) + 1)), bytes_of(kValue))) give_up("cannot insert");
    db->commit(tree, freed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["pages_per_commit"] =
      static_cast<double>(db->store->allocations - before) / static_cast<double>(state.iterations());
}
BENCHMARK(TreeInsertCommit);

}  // namespace
