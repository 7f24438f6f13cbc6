// Engine files as damage may leave them: a real file written by the engine, then changed
// by the input, goes through what the KeyValueDB store does with a file: open (repairing
// when needed), a lookup, a walk of the whole table, a prefix walk as findKeys makes it,
// one insert and its commit, and a reopen.
//
// The base files are made by the engine when the harness starts, so they always have the
// current format: one table of a few pairs, a table several levels deep, a file with
// freed-pages records, and a file left open (needing repair). A file is some hundreds of
// kilobytes and mostly zeros, so the input does not hold it: its first byte picks the base
// file and every further four bytes are one change (op, block, value). Changes address the
// 64-byte blocks that are not all zero, where the engine's structures are.
//
// Whatever the bytes, every call must return a value or an error, never crash, hang or
// leave its memory, and never answer wrongly: the harness knows what each commit slot of
// a base file holds, and every read of one open (a lookup, an absent key, a walk that
// ends without an error) must agree with one of them, the last commit or, where the open
// fell back to the other slot, the one before it. Damage may make a read fail; it may
// never make it answer a different value or miss a pair. Where the file's trees still
// match their checksums (damage that the checksums cannot show: the engine must cope with
// it), a commit that was acknowledged must read back, and the file must open again and
// hold it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "test_storage.h"
#include "tree_store/btree_base.h"
#include "tree_store/page_store/header.h"
#include "tree_store/table_tree.h"

namespace {

using namespace nesk;
using namespace nesk::testing;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBlock = 64;
const TableSpec kStore = TableSpec::strings("store");

[[noreturn]] void fault(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Small regions keep the allocator state, which every close writes, small; the format is
// the same as with the default region size.
DatabaseOptions options() {
  DatabaseOptions o;
  o.region_max_data_pages = 256;
  o.read_cache_bytes = 1 << 20;
  o.write_buffer_bytes = 1 << 20;
  return o;
}

using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;
using Contents = std::map<std::string, std::string>;

bool commit(EngineDatabase& db, const Changes& changes) {
  auto txn = db.begin_write();
  if (!txn) return false;
  {
    auto table = txn->open_table(kStore);
    if (!table) return false;
    for (const auto& [key, value] : changes) {
      if (value ? !table->insert(key, *value) : !table->remove(key)) return false;
    }
  }
  return bool(txn->commit());
}

struct Base {
  Bytes bytes;
  std::vector<std::size_t> blocks;  // offsets of the blocks that are not all zero
  // What the two commit slots hold: the last commit, then the one before it.
  std::vector<Contents> slots;
};

Base make_base(const std::vector<Changes>& commits, bool close) {
  std::vector<Contents> states{{}};
  for (const auto& c : commits) {
    states.push_back(states.back());
    for (const auto& [key, value] : c) {
      if (value) {
        states.back()[key] = *value;
      } else {
        states.back().erase(key);
      }
    }
  }
  auto [store, file] = MemoryStore::create();
  std::optional<EngineDatabase> db;
  if (auto opened = EngineDatabase::open(std::move(store), options())) db.emplace(std::move(*opened));
  if (!db) fault("cannot make a base file");
  for (const auto& c : commits) {
    if (!commit(*db, c)) fault("cannot write a base file");
  }
  Base base;
  base.slots = {states[states.size() - 1], states[states.size() - 2]};
  if (close) db.reset();
  base.bytes = file->snapshot();  // taken before the close when the file is to need repair
  for (std::size_t at = 0; at < base.bytes.size(); at += kBlock) {
    for (std::size_t i = at; i < std::min(at + kBlock, base.bytes.size()); ++i) {
      if (base.bytes[i] != 0) {
        base.blocks.push_back(at);
        break;
      }
    }
  }
  return base;
}

std::vector<Base>& bases() {
  static std::vector<Base> all = [] {
    Changes many;
    for (int i = 0; i < 300; ++i) many.push_back({"k" + std::to_string(i), std::string(150, char('a' + i % 26))});
    std::vector<Base> b;
    b.push_back(make_base({{{"a", "1"}, {"pad:x", "value"}, {"pad:y", "v2"}}}, true));
    b.push_back(make_base({many}, true));
    b.push_back(make_base({{{"a", std::string(3000, 'x')}, {"b", "2"}}, {{"a", std::string(3500, 'y')}}, {{"b", std::nullopt}}}, true));
    b.push_back(make_base({{{"a", "1"}, {"b", "2"}}, {{"pad:c", "3"}}}, false));
    return b;
  }();
  return all;
}

bool trees_verify(PageManager& pm) {
  PageManagerStore store(pm);
  const auto roots = pm.committed_roots();
  auto user = TableCatalog(store, roots.tables_root).verify_all();
  auto system = TableCatalog(store, roots.system_tables_root).verify_all();
  auto freed = check_tree(store, roots.freed_pages_root, kFreedPagesFormat.key_width, kFreedPagesFormat.value_width);
  return user && *user && system && *system && freed && *freed;
}

// What the reads of one open answered; errors are left out, as damage may cause them.
struct Seen {
  bool table_missing = false;
  std::map<std::string, std::optional<std::string>> gets;
  std::vector<Contents> walks;           // whole-table walks that ended without an error
  std::vector<Contents> prefixed_walks;  // walks from "pad:" that ended without an error
};

// Nothing when the reads agree with `state`; else the first read that does not.
std::optional<std::string> disagreement(const Seen& seen, const Contents& state) {
  if (seen.table_missing) {
    if (state.empty()) return std::nullopt;
    return std::string("the table is missing");
  }
  for (const auto& [key, value] : seen.gets) {
    auto it = state.find(key);
    const auto expected = it == state.end() ? std::nullopt : std::optional<std::string>(it->second);
    if (value != expected) {
      return "get(" + key + ") gave " + value.value_or("nothing").substr(0, 20) + " for " +
             expected.value_or("nothing").substr(0, 20);
    }
  }
  for (const auto& walk : seen.walks) {
    if (walk != state) return "a walk gave " + std::to_string(walk.size()) + " of " + std::to_string(state.size()) + " pairs";
  }
  Contents prefixed;
  for (const auto& [key, value] : state) {
    if (key.compare(0, 4, "pad:") == 0) prefixed[key] = value;
  }
  for (const auto& walk : seen.prefixed_walks) {
    if (walk != prefixed) return std::string("a prefix walk differs");
  }
  return std::nullopt;
}

// Reads through a read transaction what findKeys and get would: every key of `states`
// and one that none of them holds.
Seen read_like_the_store(const EngineDatabase& db, const std::vector<Contents>& states) {
  Seen seen;
  auto txn = db.begin_read();
  if (!txn) return seen;
  auto table = txn->open_table(kStore);
  if (!table) {
    seen.table_missing = table.error().is<TableOpenError::TableDoesNotExist>();
    return seen;
  }
  std::vector<std::string> keys{"absent"};
  for (const auto& state : states) {
    for (const auto& [key, value] : state) keys.push_back(key);
  }
  for (const auto& key : keys) {
    if (auto got = table->get(key)) seen.gets[key] = *got;
  }
  auto walk = [&](std::optional<std::string_view> from, std::vector<Contents>& out) {
    auto range = table->range(from);
    if (!range) return;
    Contents pairs;
    for (int n = 0; n < 100000; ++n) {
      auto entry = range->next();
      if (!entry) return;
      if (!*entry) break;
      if (from && (*entry)->key.substr(0, from->size()) != *from) break;
      pairs[std::string((*entry)->key)] = std::string((*entry)->value);
    }
    out.push_back(std::move(pairs));
  };
  walk(std::nullopt, seen.walks);
  walk(std::string_view("pad:"), seen.prefixed_walks);
  return seen;
}

// One of the states answers every read of the open.
void expect_agreement(const Seen& seen, const std::vector<Contents>& states, const char* when) {
  std::string why;
  for (const auto& state : states) {
    auto differs = disagreement(seen, state);
    if (!differs) return;
    why += "; " + *differs;
  }
  fault(std::string("a read answered wrongly ") + when + why);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)bases();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Base& base = bases()[data[0] % bases().size()];
  Bytes image = base.bytes;
  for (std::size_t i = 1; i + 4 <= size; i += 4) {
    const std::uint8_t op = data[i];
    const std::size_t block = base.blocks[(data[i + 1] | (data[i + 2] << 8)) % base.blocks.size()];
    const std::uint8_t value = data[i + 3];
    const std::size_t at = block + (op >> 2) % kBlock;
    switch (op & 3) {
      case 0:
      case 1:
        if (at < image.size()) image[at] = value;
        break;
      case 2:
        if (at < image.size()) image[at] ^= value;
        break;
      case 3:  // a file cut short
        if (block + value < image.size()) image.resize(block + value);
        break;
    }
  }

  // A file without the magic number is not a database: the engine refuses it, or takes it
  // for an interrupted initialization and starts a new one (a file cut short to a few
  // bytes is one). Its pairs are gone from the disk, not misread.
  std::vector<Contents> states = base.slots;
  if (!has_magic_number(ByteView(image.data(), image.size()))) states.push_back({});
  auto [store, file] = MemoryStore::create(std::move(image));
  bool wrote = false;
  {
    auto db = EngineDatabase::open(std::move(store), options());
    if (!db) {
      (void)db.error().debug();
      return 0;
    }
    const bool intact = trees_verify(db->page_manager());
    expect_agreement(read_like_the_store(*db, states), states, "after the open");
    wrote = commit(*db, {{"fuzz", "written"}}) && intact;
    if (wrote) {
      auto txn = db->begin_read();
      if (!txn) fault("no read after an acknowledged commit");
      auto table = txn->open_table(kStore);
      if (!table) fault("table gone after an acknowledged commit: " + table.error().debug());
      auto got = table->get("fuzz");
      if (!got) fault("an acknowledged write does not read back: " + got.error().debug());
      if (*got != std::optional<std::string>("written")) fault("an acknowledged write reads back as " + got->value_or("nothing"));
    }
  }
  auto [again, again_file] = MemoryStore::create(file->snapshot());
  auto db = EngineDatabase::open(std::move(again), options());
  if (!wrote) return 0;
  if (!db) fault("a file the engine committed to does not open: " + db.error().debug());
  auto txn = db->begin_read();
  if (!txn) fault("no read after a reopen");
  auto table = txn->open_table(kStore);
  if (!table) fault("table gone after a reopen: " + table.error().debug());
  auto got = table->get("fuzz");
  if (!got || *got != std::optional<std::string>("written")) fault("an acknowledged write lost after a reopen");
  std::vector<Contents> written = states;
  for (auto& state : written) state["fuzz"] = "written";
  expect_agreement(read_like_the_store(*db, written), written, "after a commit and a reopen");
  return 0;
}
