// Micro-benchmarks of the engine's transaction layer: a point read through a fresh read
// transaction, and one insert committed durably.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "tree_store/page_store/backing_store.h"

namespace {

using nesk::EngineDatabase;

// Each benchmark builds its own database file in the temporary directory, loads it with fill,
// times a loop of transactions and deletes the file. The engine runs on a CountingStore wrapped
// around the real file backend, so the insert benchmark can also report writes, bytes and syncs
// per commit. The database lives in an inner block because it must be destroyed before its file is
// removed. A failed open or commit aborts the process, so it yields no figure.
const nesk::TableSpec kStore = nesk::TableSpec::strings("store");

// Padding to nine digits makes byte order match numeric order below 1,000,000,000: 42 gives
// key000000042.
std::string key_of(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%09llu", static_cast<unsigned long long>(i));
  return buf;
}

// The process id keeps simultaneous runs apart. Ids recur, so callers also remove the path before
// opening it.
std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()) + ".nesk"))
      .string();
}

// Counts what reaches the file.
class CountingStore final : public nesk::BackingStore {
 public:
  explicit CountingStore(std::unique_ptr<nesk::BackingStore> inner) : inner_(std::move(inner)) {}
  nesk::IoResult<std::uint64_t> len() override { return inner_->len(); }
  nesk::IoResult<void> read(std::uint64_t offset, nesk::MutableByteView out) override { return inner_->read(offset, out); }
  nesk::IoResult<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  nesk::IoResult<void> write(std::uint64_t offset, nesk::ByteView bytes) override {
    // Counted before the call is passed on, so a write that fails counts too.
    ++writes;
    written += bytes.size();
    return inner_->write(offset, bytes);
  }
  nesk::IoResult<void> sync_data() override {
    ++syncs;
    return inner_->sync_data();
  }
  // The engine takes ownership of the store, so the totals are read through the class. They cover
  // every store in the process and are never reset; a user must subtract a starting value.
  static inline std::atomic<std::uint64_t> writes{0}, written{0}, syncs{0};

 private:
  std::unique_ptr<nesk::BackingStore> inner_;
};

EngineDatabase open_counted(const std::string& path, const nesk::DatabaseOptions& options = {}) {
  auto file = nesk::FileBackend::open(path);
  if (!file) std::abort();
  auto db = EngineDatabase::open(std::make_unique<CountingStore>(std::move(*file)), options);
  if (!db) std::abort();
  return std::move(*db);
}

void fill(EngineDatabase& db, std::uint64_t pairs) {
  const std::string value(100, 'v');
  // The last batch may be shorter: 25,000 pairs are committed as 10,000, 10,000 and 5,000.
  for (std::uint64_t start = 0; start < pairs; start += 10000) {
    auto txn = db.begin_write();
    {
      // The inner block ends the table handle's life before the commit.
      auto table = txn->open_table(kStore);
      for (std::uint64_t i = start; i < std::min(pairs, start + 10000); ++i) (void)table->insert(key_of(i), value);
    }
    if (!txn->commit()) std::abort();
  }
}

// begin read + open "store" + get of random keys of the 100,000 that `fill` wrote. The keys
// are made before the timing, so that formatting them is not measured.
void timed_random_gets(benchmark::State& state, EngineDatabase& db) {
  std::mt19937_64 rng(1);
  std::vector<std::string> keys;
  for (int i = 0; i < 4096; ++i) keys.push_back(key_of(rng() % 100000));
  std::size_t at = 0;
  for (auto _ : state) {
    auto txn = db.begin_read();
    auto table = txn->open_table(kStore);
    auto value = table->get(keys[at++ & 4095]);
    benchmark::DoNotOptimize(value);
  }
}

// begin read + open "store" + get, on 100,000 pairs whose pages are cached.
void BM_ReadTransactionGet(benchmark::State& state) {
  const std::string path = temp_path("nesk-bench-get");
  std::filesystem::remove(path);
  {
    auto db = open_counted(path);
    fill(db, 100000);
    for (std::uint64_t i = 0; i < 100000; ++i) {  // warm the cache
      auto txn = db.begin_read();
      (void)txn->open_table(kStore)->get(key_of(i));
    }
    timed_random_gets(state, db);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadTransactionGet);

// The same with a read cache of 64 pages: nearly every get reads its leaf, and often a
// branch, from the file (the system's page cache), and checks it as it enters the cache.
void BM_ReadTransactionGetFromFile(benchmark::State& state) {
  const std::string path = temp_path("nesk-bench-get-file");
  std::filesystem::remove(path);
  {
    auto db = open_counted(path);
    fill(db, 100000);
  }
  {
    nesk::DatabaseOptions options;
    options.read_cache_bytes = 64 * 4096;
    auto db = open_counted(path, options);
    timed_random_gets(state, db);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadTransactionGetFromFile);

// The same with one key only: the pages on its path stay in the processor's caches, so
// this shows the transaction layer's own cost.
void BM_ReadTransactionGetHotKey(benchmark::State& state) {
  const std::string path = temp_path("nesk-bench-hot");
  std::filesystem::remove(path);
  {
    auto db = open_counted(path);
    fill(db, 100000);
    // Built once outside the loop, and below 100,000 so that fill has stored it.
    const std::string key = key_of(4242);
    for (auto _ : state) {
      auto txn = db.begin_read();
      auto table = txn->open_table(kStore);
      auto value = table->get(key);
      benchmark::DoNotOptimize(value);
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadTransactionGetHotKey);

// Random gets through one read transaction kept open, as KeyValueDB keeps its own until the
// next write: its lookups route through the branch pages it holds.
void BM_LongLivedReaderGet(benchmark::State& state) {
  const std::string path = temp_path("nesk-bench-long-reader");
  std::filesystem::remove(path);
  {
    auto db = open_counted(path);
    fill(db, 100000);
    auto txn = db.begin_read();
    auto table = txn->open_table(kStore);
    std::mt19937_64 rng(1);
    std::vector<std::string> keys;
    for (int i = 0; i < 4096; ++i) keys.push_back(key_of(rng() % 100000));
    std::string value;
    for (const std::string& key : keys) (void)table->get_into(key, value);  // warm the cache
    std::size_t at = 0;
    for (auto _ : state) {
      auto found = table->get_into(keys[at++ & 4095], value);
      benchmark::DoNotOptimize(found);
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_LongLivedReaderGet);

// One value of 64 MiB set with a durable commit and read back, on a new file.
void BM_LargeValueSetGet(benchmark::State& state) {
  const std::string path = temp_path("nesk-bench-large");
  const std::string value(64u << 20, 'v');
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    auto db = open_counted(path);
    state.ResumeTiming();
    {
      auto txn = db.begin_write();
      {
        auto table = txn->open_table(kStore);
        if (!table->insert("large", value)) std::abort();
      }
      if (!txn->commit()) std::abort();
    }
    auto txn = db.begin_read();
    nesk::HeldValue held;
    std::string small;
    auto found = txn->open_table(kStore)->get_into("large", small, held);
    if (!found || !*found || held.text().size() != value.size()) std::abort();
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_LargeValueSetGet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadTransactionOpenOnly(benchmark::State& state) {
  const std::string path = temp_path("nesk-bench-open");
  std::filesystem::remove(path);
  {
    auto db = open_counted(path);
    fill(db, 1000);
    for (auto _ : state) {
      // No lookup follows, so the loop times only beginning the transaction, opening the table and
      // releasing both.
      auto txn = db.begin_read();
      auto table = txn->open_table(kStore);
      benchmark::DoNotOptimize(table);
    }
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ReadTransactionOpenOnly);

// One insert and a durable commit.
void BM_InsertCommit(benchmark::State& state) {
  const std::string path = temp_path("nesk-bench-commit");
  std::filesystem::remove(path);
  {
    auto db = open_counted(path);
    fill(db, 100000);
    std::mt19937_64 rng(2);
    const std::string value(100, 'w');
    // Taken after fill, so that the loading commits stay out of the figures.
    const auto writes0 = CountingStore::writes.load(), syncs0 = CountingStore::syncs.load(),
               bytes0 = CountingStore::written.load();
    for (auto _ : state) {
      auto txn = db.begin_write();
      {
        // Keys are drawn from 0 to 199,999 while fill stored 0 to 99,999, so at first about half
        // the inserts replace a value and half add a pair. Formatting the key is part of the timed
        // work.
        auto table = txn->open_table(kStore);
        (void)table->insert(key_of(rng() % 200000), value);
      }
      if (!txn->commit()) std::abort();
    }
    const double n = static_cast<double>(state.iterations());
    // Read while the database is still open, so nothing written by closing it is counted. For
    // example, 3,000 writes over 1,000 iterations report 3.
    state.counters["writes_per_commit"] = static_cast<double>(CountingStore::writes - writes0) / n;
    state.counters["bytes_per_commit"] = static_cast<double>(CountingStore::written - bytes0) / n;
    state.counters["syncs_per_commit"] = static_cast<double>(CountingStore::syncs - syncs0) / n;
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_InsertCommit)->Unit(benchmark::kMicrosecond);

}  // namespace
