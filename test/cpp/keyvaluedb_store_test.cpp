// The KeyValueDB store over the engine: what a damaged or foreign table reads as, and what
// survives a power loss at any moment of a run of writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db.h"
#include "keyvaluedb/keyvaluedb_store.h"
#include "pattern/key_pattern.h"
#include "test_storage.h"
#include "transactions.h"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

class TempFile {
 public:
  TempFile() {
    std::string pattern = (fs::temp_directory_path() / "tarnwell-kvdb-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  ~TempFile() { fs::remove_all(dir_); }
  std::string path() const { return (fs::path(dir_) / "store.nesk").string(); }

 private:
  std::string dir_;
};

TEST(KeyValueDbStore, AStoreTableOfOtherTypesIsAnErrorNeverAbsence) {
  TempFile file;
  {
    auto db = nesk::EngineDatabase::create(file.path(), KeyValueDbStore::options());
    ASSERT_TRUE(db) << db.error().debug();
    auto txn = db->begin_write();
    ASSERT_TRUE(txn) << txn.error().debug();
    nesk::TableSpec spec{"store",
                         nesk::TypeSpec{{nesk::TypeClassification::UserDefined, "u64"}, 8, 1},
                         nesk::TypeSpec::string()};
    {
      auto table = txn->open_table(spec);
      ASSERT_TRUE(table) << table.error().debug();
      ASSERT_TRUE(table->insert(std::string(8, '\1'), "value"));
    }
    ASSERT_TRUE(txn->commit());
  }
  auto store = KeyValueDbStore::create(file.path());
  ASSERT_TRUE(store) << store.error().message;
  const std::string mismatch = "TableTypeMismatch { table: \"store\", key: ";
  auto got = (*store)->get("a");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, Status::GenericFailure);
  EXPECT_TRUE(got.error().message.starts_with(mismatch)) << got.error().message;
  auto found = (*store)->findKeys("*", std::nullopt);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().message.starts_with(mismatch)) << found.error().message;
  auto set = (*store)->set("a", "b");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message.starts_with(mismatch)) << set.error().message;
  auto removed = (*store)->remove("a");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message.starts_with(mismatch)) << removed.error().message;
}

// Values on both sides of the length up to which a get copies: each reads back whole, a
// long one stays valid until the next call, and a short one read after a long one is
// its own value, not a view left over.
TEST(KeyValueDbStore, ShortAndLongValuesReadBackWhole) {
  TempFile file;
  auto store = KeyValueDbStore::create(file.path());
  ASSERT_TRUE(store) << store.error().message;
  const std::size_t limit = nesk::ReadOnlyTable::kCopiedValueBytes;
  std::map<std::string, std::string> values;
  for (std::size_t len : {std::size_t{0}, std::size_t{100}, limit, limit + 1, 3 * limit + 5, std::size_t{5} << 20}) {
    std::string value(len, 'a');
    for (std::size_t i = 0; i < len; i += 97) value[i] = static_cast<char>('b' + (i / 97) % 20);
    values["k" + std::to_string(len)] = value;
    ASSERT_TRUE((*store)->set("k" + std::to_string(len), value));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [key, value] : values) {
      auto got = (*store)->get(key);
      ASSERT_TRUE(got) << got.error().message;
      ASSERT_TRUE(*got);
      EXPECT_EQ((*got)->bytes.size(), value.size()) << key;
      EXPECT_TRUE((*got)->bytes == value) << key;
    }
  }
  auto absent = (*store)->get("absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST(KeyValueDbStore, AfterAFailedCommitWritesFailAndTheNextOpenDecides) {
  auto [storage, file] = nesk::testing::MemoryStore::create();
  auto db = nesk::EngineDatabase::open(std::move(storage), KeyValueDbStore::options());
  ASSERT_TRUE(db) << db.error().debug();
  {
    KeyValueDbStore store("", std::move(*db));
    ASSERT_TRUE(store.set("a", "old"));
    file->fail_nth(nesk::testing::StoreOp::SyncData, 1);
    auto failed = store.set("a", "new");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Storage(Io(")) << failed.error().message;
    // Reads go on showing the last acknowledged state; writes are refused.
    auto get = store.get("a");
    ASSERT_TRUE(get) << get.error().message;
    ASSERT_TRUE(*get);
    EXPECT_EQ((*get)->bytes, "old");
    for (auto later : {store.set("b", "1"), store.remove("a")}) {
      ASSERT_FALSE(later);
      EXPECT_EQ(later.error().message, "Storage(PreviousIo)");
    }
  }
  auto reopened = nesk::EngineDatabase::open(
      nesk::testing::MemoryStore::create(file->snapshot()).first, KeyValueDbStore::options());
  ASSERT_TRUE(reopened) << reopened.error().debug();
  KeyValueDbStore store("", std::move(*reopened));
  auto value = store.get("a");
  ASSERT_TRUE(value) << value.error().message;
  ASSERT_TRUE(*value);
  const std::string_view text = (*value)->bytes;
  EXPECT_TRUE(text == "old" || text == "new") << text;
  auto keys = store.findKeys("*", std::nullopt);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
}

// Keys as a failure shows them: escaped, the long ones cut short.
std::string shown(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    out += out.empty() ? "\"" : ", \"";
    for (const char c : key.substr(0, 24)) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    out += key.size() > 24 ? "...\" (" + std::to_string(key.size()) + " bytes)" : "\"";
  }
  return "{" + out + "}";
}

// A pattern that is its literal prefix and one `*` is answered from the prefix range without
// the matcher: every pattern here selects what the matcher selects over the same keys, in
// key order, with each key's ASCII mark right, whichever way the store takes.
TEST(KeyValueDbStore, PrefixRangeScansSelectWhatTheMatcherSelects) {
  const std::string big(300 * 1024, 'x');  // larger than a block of the key buffer
  const std::vector<std::string> keys = {
      "", "key:0", "key:01", "key:01\n", "key:01\nx", "key:01a\nb", "key:01\r", "key:01 ",
      "key:010000", "key:0123456789abcdef", "key:0123456789abcdef\n", "key:01é", "key:01日本\n",
      "key:01😀", "key:02", "key:0\x7f", "key;01", "key.01x", "Key:01", "key:01" + big,
      "key:01" + big + "\n", "key:01" + std::string(100 * 1024, 'y'), "é日", "é日x", "é日\n",
      "é", "a\nb", "key:01\nkey", "\n", "key:01\\",
  };
  struct Case {
    const char* pattern;
    std::optional<const char*> exclusion;
    bool prefix_range;  // answered from the prefix range
  };
  const std::vector<Case> cases = {
      {"key:01*", std::nullopt, true},
      {"key:01**", std::nullopt, true},      // two stars are one gap
      {"*", std::nullopt, true},             // the whole table
      {"(?s)key:01*", std::nullopt, true},   // the gap crosses lines
      {"key\\.01*", std::nullopt, true},     // an escaped dot is a literal
      {"key:0(1)*", std::nullopt, true},     // a group around a literal
      {"key:01\\n*", std::nullopt, true},    // a line feed in the prefix itself
      {"é日*", std::nullopt, true},
      {"key:01\\\\*", std::nullopt, true},
      {"key:01*", "key:010*", false},        // an exclusion decides too
      {"key.01*", std::nullopt, false},      // `.` is any character
      {"(?i)key:01*", std::nullopt, false},  // letters of either case
      {"key:01|é*", std::nullopt, false},
      {"key:01*$", std::nullopt, false},
      {"key:01*\\n", std::nullopt, false},
      {"key:01*x", std::nullopt, false},
      {"key:01", std::nullopt, false},       // a whole key
      {"key:0[1]*", std::nullopt, false},
  };
  auto db = nesk::EngineDatabase::open(nesk::testing::MemoryStore::create().first,
                                       KeyValueDbStore::options());
  ASSERT_TRUE(db) << db.error().debug();
  KeyValueDbStore store("", std::move(*db));
  for (const std::string& key : keys) ASSERT_TRUE(store.set(key, "v"));
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.exclusion ? std::string(" without ") + *c.exclusion : ""));
    auto selection = KeySelection::compile(c.pattern, c.exclusion);
    ASSERT_TRUE(selection) << selection.error().message;
    EXPECT_EQ(selection->prefix_range().has_value(), c.prefix_range);
    std::vector<std::string> expected;
    for (const std::string& key : sorted) {
      if (selection->selects(key)) expected.push_back(key);
    }
    auto found = store.findKeys(c.pattern, c.exclusion);
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::string> got;
    for (const StoredText& key : *found) {
      got.emplace_back(key.bytes);
      EXPECT_EQ(key.ascii, is_ascii(key.bytes)) << key.bytes.substr(0, 40);
    }
    EXPECT_TRUE(got == expected) << "found " << shown(got) << "\nexpected " << shown(expected);
  }
}

// One write of the run: a set, or a removal when `value` is none.
struct Write {
  std::string key;
  std::optional<std::string> value;
};

std::vector<Write> workload() {
  std::vector<Write> writes;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 16; ++i) {
    std::string key = "key:" + std::to_string(rng() % 6);
    if (rng() % 5 == 0) {
      writes.push_back({key, std::nullopt});
    } else {
      // Some values span several pages, so that commits grow the file and free pages.
      writes.push_back({key, std::string(rng() % 3 == 0 ? 9000 : 20, static_cast<char>('a' + i % 26))});
    }
  }
  return writes;
}

using State = std::map<std::string, std::string>;

void apply(State& state, const Write& w) {
  if (w.value) {
    state[w.key] = *w.value;
  } else {
    state.erase(w.key);
  }
}

// What the store holds, read through the store itself.
std::optional<State> read_back(std::vector<std::uint8_t> image, std::string& why) {
  auto [storage, bytes] = nesk::testing::MemoryStore::create(std::move(image));
  auto db = nesk::EngineDatabase::open(std::move(storage), KeyValueDbStore::options());
  if (!db) {
    why = db.error().debug();
    return std::nullopt;
  }
  KeyValueDbStore store("", std::move(*db));
  auto keys = store.findKeys("*", std::nullopt);
  if (!keys) {
    why = keys.error().message;
    return std::nullopt;
  }
  State state;
  std::vector<std::string> listed;
  for (const StoredText& key : *keys) listed.emplace_back(key.bytes);
  for (const std::string& key : listed) {
    auto value = store.get(key);
    if (!value || !*value) {
      why = "key listed but not found: " + std::string(key);
      return std::nullopt;
    }
    state[key] = std::string((*value)->bytes);
  }
  return state;
}

// Runs the writes through a store and closes it; false at the first failed write.
bool run(nesk::EngineDatabase database, const std::vector<Write>& writes, State& acknowledged,
         std::optional<State>& in_flight) {
  KeyValueDbStore store("", std::move(database));
  for (const Write& w : writes) {
    auto done = w.value ? store.set(w.key, *w.value) : store.remove(w.key);
    if (!done) {
      in_flight = acknowledged;  // the state if the failed write did commit
      apply(*in_flight, w);
      return false;
    }
    apply(acknowledged, w);
  }
  return true;
}

// The storage calls, counted from 0, at which the power may fail around a sync of a run
// without power loss: the sync itself, and the call after it.
std::vector<std::int64_t> around_syncs(const std::vector<Write>& writes) {
  auto [storage, file] = nesk::testing::MemoryStore::create();
  {
    auto db = nesk::EngineDatabase::open(std::move(storage), KeyValueDbStore::options());
    EXPECT_TRUE(db);
    State acknowledged;
    std::optional<State> in_flight;
    EXPECT_TRUE(run(std::move(*db), writes, acknowledged, in_flight));
  }
  std::vector<std::int64_t> points;
  std::int64_t calls = 0;
  for (const auto& e : file->take_events()) {
    if (e.op == nesk::testing::StoreOp::SyncDirectory) continue;  // the simulator does not count it
    if (e.op == nesk::testing::StoreOp::SyncData) {
      points.push_back(calls);
      points.push_back(calls + 1);
    }
    ++calls;
  }
  std::erase_if(points, [&](std::int64_t p) { return p >= calls; });
  return points;
}

TEST(KeyValueDbStore, PowerLossAtEverySyncKeepsEveryAcknowledgedWrite) {
  const std::vector<Write> writes = workload();
  std::mt19937_64 rng(11);
  const std::vector<std::int64_t> points = around_syncs(writes);
  // At least one sync for every commit.
  EXPECT_GE(points.size(), 2 * writes.size());
  for (const std::int64_t crash_after : points) {
    SCOPED_TRACE("power lost after " + std::to_string(crash_after) + " storage calls");
    auto [storage, file] = nesk::testing::PowerLossStore::create();
    file->crash_after = crash_after;
    State acknowledged;
    std::optional<State> in_flight;
    {
      auto db = nesk::EngineDatabase::open(std::move(storage), KeyValueDbStore::options());
      if (db) (void)run(std::move(*db), writes, acknowledged, in_flight);
    }  // the store is dropped after the power went: nothing more reaches the disk
    ASSERT_TRUE(file->crashed);

    for (int image = 0; image < 3; ++image) {
      std::vector<std::uint8_t> bytes = image == 0   ? file->image_with_none_pending()
                                        : image == 1 ? file->image_with_all_pending()
                                                     : file->image_after_crash(rng);
      std::string why;
      auto state = read_back(std::move(bytes), why);
      ASSERT_TRUE(state) << "image " << image << ": " << why;
      EXPECT_TRUE(*state == acknowledged || (in_flight && *state == *in_flight))
          << "image " << image << " holds " << state->size() << " keys, acknowledged "
          << acknowledged.size();
    }
  }
}

}  // namespace
}  // namespace tarnwell
