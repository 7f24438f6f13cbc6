// Builds a KeyValueDB file from pairs read on standard input, for the benchmarks at scale:
// the same engine settings and table as the KeyValueDB class, the pairs inserted in the
// order given (the suite gives them in key order) and committed in one write transaction,
// which is the fastest way the engine offers to fill a file. The class itself commits each
// set on its own, so this is how a file of a million pairs is made in seconds.
//   kvdb_bulk_load PATH < PAIRS
// PAIRS: for each pair its key length and value length as 32-bit little-endian numbers, then
// the key and the value bytes. Prints one line of JSON: {"pairs":N,"seconds":S}.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "db.h"
#include "keyvaluedb/keyvaluedb_store.h"
#include "transactions.h"

namespace {

bool read_exact(std::FILE* in, void* out, std::size_t n) { return std::fread(out, 1, n, in) == n; }

std::uint32_t le32(const unsigned char* b) {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "kvdb_bulk_load: %s\n", what.c_str());
  return 1;
}

// Fills the file and closes it (closing saves the allocator state and marks the file clean).
int load(const char* path, std::uint64_t& pairs) {
  auto db = nesk::EngineDatabase::create(path, tarnwell::KeyValueDbStore::options());
  if (!db) return fail(db.error().debug());
  auto txn = db->begin_write();
  if (!txn) return fail(txn.error().debug());
  {
    auto table = txn->open_table(nesk::TableSpec::strings("store"));
    if (!table) return fail(table.error().debug());
    std::string key;
    std::string value;
    unsigned char sizes[8];
    while (read_exact(stdin, sizes, sizeof sizes)) {
      key.resize(le32(sizes));
      value.resize(le32(sizes + 4));
      if (!read_exact(stdin, key.data(), key.size()) || !read_exact(stdin, value.data(), value.size())) {
        return fail("input ends inside a pair");
      }
      auto inserted = table->insert(key, value);
      if (!inserted) return fail(inserted.error().debug());
      ++pairs;
    }
  }  // dropping the table stages its new root
  auto committed = txn->commit();
  if (!committed) return fail(committed.error().debug());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: kvdb_bulk_load PATH < PAIRS");
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t pairs = 0;
  if (load(argv[1], pairs) != 0) return 1;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("{\"pairs\":%llu,\"seconds\":%.3f}\n", static_cast<unsigned long long>(pairs), seconds);
  return 0;
}
