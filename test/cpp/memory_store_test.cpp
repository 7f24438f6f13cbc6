// The open-addressed table of the memory store against a reference map, through many
// insertions, replacements and removals that grow the index and shift its probe runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "memory/memory_store.h"
#include "pattern/key_pattern.h"

namespace tarnwell {
namespace {

TEST(MemoryStoreTable, AgreesWithAReferenceMapThroughRandomOperations) {
  auto store = std::move(*MemoryStore::create());
  std::map<std::string, std::string> reference;
  std::mt19937 rng(7);
  // Few distinct keys relative to the operations, so that keys come back after removal. Some
  // are too long to lie in any cell, and one is empty.
  auto key = [&] {
    const int n = std::uniform_int_distribution<int>(0, 3000)(rng);
    if (n == 3) return std::string();
    std::string k = std::to_string(n);
    k += n % 5 == 0 ? ":kéy" : ":key";
    if (n % 97 == 0) k += std::string(300, 'k');
    return k;
  };
  for (int op = 0; op < 60000; ++op) {
    const std::string k = key();
    switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
      case 0:
      case 1: {
        // Replacements switch values between ASCII and not, which the store must follow, and
        // between lengths that fit the pair's room, shrink it a little or a lot, or outgrow it.
        static constexpr std::size_t kPads[] = {0, 1, 7, 60, 200, 3000};
        const std::size_t pad = kPads[std::uniform_int_distribution<std::size_t>(0, 5)(rng)];
        const std::string v = std::to_string(op) + std::string(pad, 'p') + (op % 3 == 0 ? "ü" : "");
        ASSERT_TRUE(store->set(k, v));
        reference[k] = v;
        break;
      }
      case 2:
        ASSERT_TRUE(store->remove(k));
        reference.erase(k);
        break;
      default: {
        auto got = store->get(k);
        ASSERT_TRUE(got);
        auto it = reference.find(k);
        ASSERT_EQ(got->has_value(), it != reference.end()) << k;
        if (it != reference.end()) {
          ASSERT_EQ((*got)->bytes, it->second);
          ASSERT_EQ((*got)->ascii, it->second.find("ü") == std::string::npos);
        }
      }
    }
    if (op % 10000 == 9999) {
      auto keys = store->findKeys("*", std::nullopt);
      ASSERT_TRUE(keys);
      std::vector<std::string> found;
      for (const StoredText& t : *keys) {
        ASSERT_EQ(t.ascii, t.bytes.find("é") == std::string::npos) << t.bytes;
        found.emplace_back(t.bytes);
      }
      std::sort(found.begin(), found.end());
      std::vector<std::string> expected;
      for (const auto& [rk, rv] : reference) expected.push_back(rk);
      ASSERT_EQ(found, expected);
    }
  }
  // Emptied by removal, and by close: both leave a working store.
  for (const auto& [rk, rv] : reference) ASSERT_TRUE(store->remove(rk));
  EXPECT_TRUE(store->findKeys("*", std::nullopt)->empty());
  ASSERT_TRUE(store->set("a", "1"));
  ASSERT_TRUE(store->close());
  EXPECT_FALSE(store->get("a")->has_value());
  ASSERT_TRUE(store->set("a", "2"));
  EXPECT_EQ((*store->get("a"))->bytes, "2");
}

// An index past the size at which it is mapped on its own, grown, thinned by removals (which
// shift probe runs) and closed: every pair stays reachable.
TEST(MemoryStoreTable, ALargeIndexKeepsEveryPair) {
  auto store = std::move(*MemoryStore::create());
  constexpr int kKeys = 200000;
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(store->set("key:" + std::to_string(i), std::to_string(i * 7)));
  for (int i = 0; i < kKeys; i += 2) ASSERT_TRUE(store->remove("key:" + std::to_string(i)));
  for (int i = 0; i < kKeys; ++i) {
    auto got = store->get("key:" + std::to_string(i));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), i % 2 == 1) << i;
    if (i % 2 == 1) {
      ASSERT_EQ((*got)->bytes, std::to_string(i * 7));
    }
  }
  EXPECT_EQ(store->findKeys("key:1*", std::nullopt)->size(), 55556u);
  ASSERT_TRUE(store->close());
  EXPECT_FALSE(store->get("key:1")->has_value());
}

// A pattern that is its literal prefix and one `*` is answered without the matcher: it
// selects what the matcher selects, line feeds after the prefix and all.
TEST(MemoryStoreFindKeys, PrefixPatternsSelectWhatTheMatcherSelects) {
  auto store = std::move(*MemoryStore::create());
  const std::vector<std::string> keys = {"", "key:0", "key:01", "key:01\n", "key:01\nx", "key:01a\nb",
                                         "key:0123456789", "key:0123456789\n", "key:01é", "key:02",
                                         "é日", "é日\n", "key.01", "key:01\\", std::string(300, 'k') + "\n"};
  for (const std::string& k : keys) ASSERT_TRUE(store->set(k, "v"));
  for (const char* pattern : {"key:01*", "*", "(?s)key:01*", "key\\.01*", "key:01\\n*", "é日*", "k*", "key.01*",
                              "key:01*x"}) {
    SCOPED_TRACE(pattern);
    auto selection = KeySelection::compile(pattern, std::nullopt);
    ASSERT_TRUE(selection);
    std::vector<std::string> expected;
    for (const std::string& k : keys) {
      if (selection->selects(k)) expected.push_back(k);
    }
    auto found = store->findKeys(pattern, std::nullopt);
    ASSERT_TRUE(found);
    std::vector<std::string> got;
    for (const StoredText& t : *found) got.emplace_back(t.bytes);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// findKeys drops keys by their literal prefix before the matcher sees them, word-wise for
// prefixes and keys around eight bytes: no key that starts with the prefix may be dropped, at
// every length on both sides of that boundary.
TEST(MemoryStoreFindKeys, LiteralPrefixesOfEveryLengthAroundAWord) {
  auto store = std::move(*MemoryStore::create());
  const std::string text = "abcdefghijkl";
  std::vector<std::string> keys;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    keys.push_back(text.substr(0, n));
    if (n > 0) keys.push_back(text.substr(0, n - 1) + "X" + text.substr(n));  // differs at n - 1
  }
  for (const std::string& k : keys) ASSERT_TRUE(store->set(k, "v"));
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const std::string prefix = text.substr(0, n);
    SCOPED_TRACE(prefix);
    auto found = store->findKeys(prefix + "*", std::nullopt);
    ASSERT_TRUE(found);
    std::vector<std::string> got;
    for (const StoredText& t : *found) got.emplace_back(t.bytes);
    std::vector<std::string> expected;
    for (const std::string& k : keys) {
      if (k.starts_with(prefix)) expected.push_back(k);
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace tarnwell
