// Helpers for the database and transaction tests: databases over in-memory files, a
// model of the expected contents, and an independent reading of which pages the trees
// of a file use, taken straight from the page bytes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db.h"
#include "test_storage.h"
#include "tree_store/page_store/page_manager.h"
#include "tree_store/table_tree.h"

namespace nesk::testing {

using Bytes = std::vector<std::uint8_t>;
using Contents = std::map<std::string, std::string>;

// "k12": appended rather than concatenated, which GCC 12 misreads as an overlapping copy.
inline std::string numbered(std::string_view prefix, std::uint64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

inline const TableSpec kStore = TableSpec::strings("store");

// Small regions and caches keep the exhaustive tests cheap.
inline DatabaseOptions test_options() {
  DatabaseOptions options;
  options.region_max_data_pages = 4096;
  options.read_cache_bytes = 4 << 20;
  options.write_buffer_bytes = 4 << 20;
  return options;
}

inline Expected<EngineDatabase, DatabaseOpenError> open_store(std::unique_ptr<BackingStore> store,
                                                              const DatabaseOptions& options = test_options()) {
  return EngineDatabase::open(std::move(store), options);
}

struct MemoryDatabase {
  std::optional<EngineDatabase> db;
  std::shared_ptr<MemoryFile> file;
};

inline MemoryDatabase open_memory(Bytes bytes = {}, const DatabaseOptions& options = test_options()) {
  auto [store, file] = MemoryStore::create(std::move(bytes));
  auto db = open_store(std::move(store), options);
  EXPECT_TRUE(db) << (db ? "" : db.error().debug());
  MemoryDatabase out;
  out.file = file;
  if (db) out.db.emplace(std::move(*db));
  return out;
}

// Applies the changes and commits; a value of none removes the key.
inline void write(EngineDatabase& db, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn) << txn.error().debug();
  {
    auto table = txn->open_table(kStore);
    ASSERT_TRUE(table) << table.error().debug();
    for (const auto& [key, value] : changes) {
      if (value) {
        auto r = table->insert(key, *value);
        ASSERT_TRUE(r) << r.error().debug();
      } else {
        auto r = table->remove(key);
        ASSERT_TRUE(r) << r.error().debug();
      }
    }
  }
  auto committed = txn->commit();
  ASSERT_TRUE(committed) << committed.error().debug();
}

inline void apply_changes(Contents& model, const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  for (const auto& [key, value] : changes) {
    if (value) {
      model[key] = *value;
    } else {
      model.erase(key);
    }
  }
}

// Everything in "store", read through a read transaction; none when the table is missing.
inline Result<Contents> read_all(const EngineDatabase& db) {
  auto txn = db.begin_read();
  if (!txn) return unexpected(txn.error().into_storage());
  auto table = txn->open_table(kStore);
  if (!table) {
    if (table.error().is<TableOpenError::TableDoesNotExist>()) return Contents{};
    return unexpected(table.error().into_storage_for_system_table());
  }
  Contents out;
  auto range = table->range();
  if (!range) return forward_error(range);
  while (true) {
    auto entry = range->next();
    if (!entry) return forward_error(entry);
    if (!*entry) break;
    out.emplace(std::string((*entry)->key), std::string((*entry)->value));
  }
  return out;
}

inline void expect_contents(const EngineDatabase& db, const Contents& expected) {
  auto contents = read_all(db);
  ASSERT_TRUE(contents) << contents.error().debug();
  EXPECT_EQ(*contents, expected);
}

// Finds where a page lies in the file by its bytes (the pages of a test must be unique).
inline std::uint64_t find_page(const Bytes& image, ByteView page) {
  for (std::uint64_t at = 4096; at + page.size() <= image.size(); at += 4096) {
    if (std::equal(page.begin(), page.end(), image.begin() + static_cast<std::ptrdiff_t>(at))) return at;
  }
  ADD_FAILURE() << "page not found in the file";
  return 0;
}

// ---- Pages in use, read from the raw pages ----

struct RawPair {
  Bytes key;
  Bytes value;
};

// The pairs of a leaf page with the given fixed widths (none: variable).
inline std::vector<RawPair> raw_leaf_pairs(ByteView page, std::optional<std::uint32_t> kw,
                                           std::optional<std::uint32_t> vw) {
  const std::size_t n = load_u16(page.data() + 2);
  const std::size_t key_ends = 4;
  const std::size_t value_ends = 4 + (kw ? 0 : 4 * n);
  const std::size_t area = 4 + (kw ? 0 : 4 * n) + (vw ? 0 : 4 * n);
  auto key_end = [&](std::size_t i) -> std::size_t {
    return kw ? area + (i + 1) * *kw : load_u32(page.data() + key_ends + 4 * i);
  };
  const std::size_t values = n ? key_end(n - 1) : area;
  auto value_end = [&](std::size_t i) -> std::size_t {
    return vw ? values + (i + 1) * *vw : load_u32(page.data() + value_ends + 4 * i);
  };
  std::vector<RawPair> pairs;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t ks = i ? key_end(i - 1) : area, ke = key_end(i);
    const std::size_t vs = i ? value_end(i - 1) : values, ve = value_end(i);
    pairs.push_back({Bytes(page.begin() + ks, page.begin() + ke), Bytes(page.begin() + vs, page.begin() + ve)});
  }
  return pairs;
}

// Every page of the tree at `root`, and every pair of its leaves.
inline void raw_tree(PageManager& pm, const std::optional<TreeRoot>& root, std::optional<std::uint32_t> kw,
                     std::optional<std::uint32_t> vw, std::vector<PageId>& pages, std::vector<RawPair>* pairs) {
  if (!root) return;
  std::vector<PageId> todo{root->root};
  while (!todo.empty()) {
    PageId id = todo.back();
    todo.pop_back();
    pages.push_back(id);
    auto page = pm.read_page(id, ReadHint::None);
    ASSERT_TRUE(page) << page.error().debug();
    ByteView bytes = page->bytes.bytes();
    if (bytes[0] == 2) {
      const std::size_t n = load_u16(bytes.data() + 2);
      for (std::size_t i = 0; i <= n; ++i) todo.push_back(PageId::decode(bytes.data() + 8 + 16 * (n + 1) + 8 * i));
    } else {
      ASSERT_EQ(bytes[0], 1) << id.to_string();
      if (pairs) {
        auto leaf = raw_leaf_pairs(bytes, kw, vw);
        pairs->insert(pairs->end(), leaf.begin(), leaf.end());
      }
    }
  }
}

inline std::optional<std::uint32_t> width_at(const Bytes& d, std::size_t at) {
  if (d[at] == 0) return std::nullopt;
  return load_u32(d.data() + at + 1);
}

// A table tree and the tables its descriptors name.
inline void raw_catalog(PageManager& pm, const std::optional<TreeRoot>& root, std::vector<PageId>& pages) {
  std::vector<RawPair> descriptors;
  raw_tree(pm, root, std::nullopt, std::nullopt, pages, &descriptors);
  for (const auto& d : descriptors) {
    if (d.value[9] == 0) continue;
    raw_tree(pm, TreeRoot::decode(d.value.data() + 10), width_at(d.value, 42), width_at(d.value, 47), pages, nullptr);
  }
}

struct PagesInUse {
  std::vector<PageId> referenced;  // by the trees, each page once per reference
  std::vector<PageId> listed;      // in freed-pages records
};

inline PagesInUse raw_pages_in_use(PageManager& pm) {
  PagesInUse out;
  const CommittedRoots roots = pm.committed_roots();
  raw_catalog(pm, roots.tables_root, out.referenced);
  raw_catalog(pm, roots.system_tables_root, out.referenced);
  std::vector<RawPair> records;
  raw_tree(pm, roots.freed_pages_root, 16u, std::nullopt, out.referenced, &records);
  for (const auto& r : records) {
    const std::size_t n = load_u16(r.value.data());
    for (std::size_t i = 0; i < n; ++i) out.listed.push_back(PageId::decode(r.value.data() + 2 + 8 * i));
  }
  return out;
}

// The allocator holds exactly the pages the trees use, the pages the freed-pages records
// list, and the one page of the region free index; no page is used twice.
// Every table tree and every table of a file's last commit matches its checksums.
inline bool trees_verify(PageManager& pm) {
  PageManagerStore store(pm);
  const auto roots = pm.committed_roots();
  auto user = TableCatalog(store, roots.tables_root).verify_all();
  auto system = TableCatalog(store, roots.system_tables_root).verify_all();
  return user && *user && system && *system;
}

inline void expect_no_leak(PageManager& pm) {
  PagesInUse used = raw_pages_in_use(pm);
  std::set<PageId> expected(used.referenced.begin(), used.referenced.end());
  EXPECT_EQ(expected.size(), used.referenced.size()) << "a page is referenced twice";
  for (PageId p : used.listed) EXPECT_TRUE(expected.insert(p).second) << p.to_string() << " is listed and in use";
  const auto allocated_list = pm.allocated_pages();
  std::set<PageId> allocated(allocated_list.begin(), allocated_list.end());
  std::vector<PageId> missing, extra;
  std::set_difference(expected.begin(), expected.end(), allocated.begin(), allocated.end(), std::back_inserter(missing));
  std::set_difference(allocated.begin(), allocated.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  EXPECT_TRUE(missing.empty()) << missing.size() << " pages in use are free, first " << missing[0].to_string();
  EXPECT_EQ(extra.size(), 1u) << "allocated beyond the trees and the free index";
}

}  // namespace nesk::testing
