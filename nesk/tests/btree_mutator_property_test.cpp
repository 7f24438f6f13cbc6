// Random inserts, replacements and removals against a std::map, over a storage that
// poisons every page the moment it is freed, with transactions committed or discarded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tree_check.h"
#include "tree_pages.h"
#include "tree_store/btree_mutator.h"
#include "tree_test_store.h"

namespace nesk {
namespace {

using testing::text_of;
using testing::view_of;
using Model = std::map<std::string, std::string>;

// One run of the property test. The seed feeds the single generator behind keys, operations and
// commit choices, so a failure repeats; min_depth is the depth the deepest tree must at least
// reach.
struct Config {
  const char* name;
  std::uint32_t page_size;
  std::size_t key_space;
  std::size_t transactions;
  std::uint64_t seed;
  std::size_t min_depth;
};

// gtest finds this overload by argument-dependent lookup and shows the name instead of the
// struct's raw bytes.
void PrintTo(const Config& config, std::ostream* out) { *out << config.name; }

class BtreeMutatorProperty : public ::testing::TestWithParam<Config> {};

// Seventeen of twenty draws stay below 40 bytes; the other three cover the edges. With 512-byte
// pages, case 1 gives 512 to 1535 and case 2 gives 170 to 681, around the size where a pair stops
// fitting one page.
std::size_t pick_length(std::mt19937_64& rng, std::uint32_t page_size) {
  switch (rng() % 20) {
    case 0: return 0;
    case 1: return page_size + rng() % (2 * page_size);  // several pages long
    case 2: return page_size / 3 + rng() % page_size;
    default: return rng() % 40;
  }
}

// Varies every seventh character over 20 letters, so bytes copied from the wrong offset are likely
// to show up in a comparison. A zero length gives an empty string and draws nothing.
std::string make_text(std::mt19937_64& rng, std::size_t len, char base) {
  std::string s(len, base);
  for (std::size_t i = 0; i < len; i += 7) s[i] = static_cast<char>(base + rng() % 20);
  return s;
}

// The tree agrees with the model in both orders, and every page is accounted for: reachable,
// listed as freed, or released; never two of these, never listed twice.
void check_against_model(testing::PoisoningStore& store, TreeWriter& tree, const Model& model,
                         const std::set<PageId>& committed_pages, const TreeFormat& format) {
  auto shape = testing::check_tree_shape(store, tree.root(), format);
  ASSERT_EQ(tree.length(), model.size());

  // std::map orders std::string keys by unsigned bytes, the order an ascending walk must match.
  std::vector<std::pair<std::string, std::string>> in_order(model.begin(), model.end());
  for (WalkOrder order : {WalkOrder::Ascending, WalkOrder::Descending}) {
    auto walk = tree.reader().walk({}, order);
    ASSERT_TRUE(walk);
    std::vector<std::pair<std::string, std::string>> walked;
    for (;;) {
      auto more = walk->next();
      // A failed result is a read error; a successful false is the normal end of the walk.
      ASSERT_TRUE(more) << more.error().debug();
      if (!*more) break;
      walked.emplace_back(text_of(walk->key()), text_of(walk->value()));
    }
    if (order == WalkOrder::Descending) std::reverse(walked.begin(), walked.end());
    ASSERT_EQ(walked, in_order);
  }

  std::set<PageId> freed(tree.freed_pages().begin(), tree.freed_pages().end());
  // The set drops duplicates, so a smaller size than the list reveals a repeated page.
  ASSERT_EQ(freed.size(), tree.freed_pages().size()) << "a page listed twice";
  for (PageId p : freed) {
    EXPECT_EQ(shape.pages.count(p), 0u) << p.to_string() << " reachable and freed";
    // Pages allocated and dropped within the same transaction must not appear in this list. Before
    // the first commit committed_pages is empty, so the list must be empty too.
    EXPECT_EQ(committed_pages.count(p), 1u) << p.to_string() << " freed but never committed";
  }
  for (PageId p : store.live_uncommitted()) EXPECT_EQ(shape.pages.count(p), 1u) << p.to_string() << " leaked";
  for (PageId p : committed_pages) {
    // A sum of 0 means the page vanished without being listed, 2 that it is listed while still in
    // use.
    EXPECT_EQ(shape.pages.count(p) + freed.count(p), 1u) << p.to_string() << " lost";
  }
  for (PageId p : shape.pages) {
    EXPECT_TRUE(committed_pages.count(p) || store.live_uncommitted().count(p)) << p.to_string() << " not allocated";
  }
  EXPECT_EQ(store.poisoned_reads(), 0u);
}

TEST_P(BtreeMutatorProperty, AgreesWithAMap) {
  const Config& config = GetParam();
  auto store = testing::PoisoningStore::create(config.page_size);
  ASSERT_TRUE(store);
  const TreeFormat format = TreeFormat::of(codec::kString, codec::kString);
  std::mt19937_64 rng(config.seed);

  std::vector<std::string> keys;
  for (std::size_t i = 0; i < config.key_space; ++i) {
    std::size_t len = rng() % 10 == 0 ? pick_length(rng, config.page_size) : rng() % 24;
    // The text holds letters only, so the trailing index keeps keys distinct and non-empty.
    keys.push_back(make_text(rng, len, 'a') + std::to_string(i));
  }
  keys.push_back("");  // the empty key too

  // These three describe the last committed state and change together, on commit only; a discarded
  // transaction leaves them for the next one to start from.
  Model committed_model;
  std::optional<TreeRoot> committed_root;
  std::set<PageId> committed_pages;
  std::size_t operations = 0, commits = 0, max_depth = 0;
  for (std::size_t t = 0; t < config.transactions; ++t) {
    std::vector<PageId> freed;
    TreeWriter tree(*store, committed_root, format, freed);
    Model model = committed_model;
    // Phases of growth and of shrinking, so that trees get deep and then empty again.
    const bool growing = (t / 12) % 2 == 0;
    const std::size_t ops = 1 + rng() % 50;
    for (std::size_t o = 0; o < ops; ++o, ++operations) {
      const std::string& key = keys[rng() % keys.size()];
      const bool insert = rng() % 100 < (growing ? 75u : 30u);
      SCOPED_TRACE("transaction " + std::to_string(t) + " op " + std::to_string(o));
      if (insert) {
        std::string value = make_text(rng, pick_length(rng, config.page_size), 'A');
        auto previous = tree.insert(view_of(key), view_of(value));
        ASSERT_TRUE(previous) << previous.error().debug();
        auto old = model.find(key);
        ASSERT_EQ(previous->has_value(), old != model.end());
        if (*previous) {
          // Compare before the model is updated: old stays valid across the assignment below and
          // would then show the new value.
          EXPECT_EQ(text_of((*previous)->bytes()), old->second);
        }
        model[key] = value;
      } else {
        auto previous = tree.remove(view_of(key));
        ASSERT_TRUE(previous) << previous.error().debug();
        auto old = model.find(key);
        ASSERT_EQ(previous->has_value(), old != model.end());
        if (*previous) {
          EXPECT_EQ(text_of((*previous)->bytes()), old->second);
          model.erase(old);
        }
      }
      // A fatal assertion in the helper returns from the helper alone; this wrapper ends the test
      // as well.
      ASSERT_NO_FATAL_FAILURE(check_against_model(*store, tree, model, committed_pages, format));
      for (int probe = 0; probe < 3; ++probe) {
        const std::string& k = keys[rng() % keys.size()];
        auto got = tree.get(view_of(k));
        ASSERT_TRUE(got);
        auto want = model.find(k);
        ASSERT_EQ(got->has_value(), want != model.end());
        if (*got) {
          EXPECT_EQ(text_of((*got)->bytes()), want->second);
        }
      }
    }
    // Measured before the outcome is chosen, so trees that get discarded count towards the depth
    // as well.
    max_depth = std::max(max_depth, testing::check_tree_shape(*store, tree.root(), format).depth);

    if (rng() % 10 < 6) {
      // Settling comes before the commit, and the root it returns, not the earlier one, is what
      // gets verified and carried forward.
      auto settled = tree.settle_checksums();
      ASSERT_TRUE(settled);
      EXPECT_FALSE(testing::check_tree_shape(*store, *settled, format).pending_checksums);
      ASSERT_TRUE(store->commit());
      auto verified = check_tree(*store, *settled, format.key_width, format.value_width);
      ASSERT_TRUE(verified && *verified);
      // No reader is left: the pages the commit stopped using go back at once.
      for (PageId p : freed) ASSERT_TRUE(store->free(p));
      committed_root = *settled;
      committed_model = std::move(model);
      committed_pages = testing::check_tree_shape(*store, committed_root, format).pages;
      ++commits;
    } else {
      ASSERT_TRUE(store->discard());
      // The committed tree is untouched by the discarded work.
      std::vector<PageId> none;
      // With an empty freed list, the check demands that each committed page is reachable again
      // and that no uncommitted page outlives the discard.
      TreeWriter before(*store, committed_root, format, none);
      ASSERT_NO_FATAL_FAILURE(check_against_model(*store, before, committed_model, committed_pages, format));
    }
  }
  // Guards against a run too tame to prove anything. Transactions average 25.5 operations, so 70
  // of them give about 1785.
  EXPECT_GE(operations, 1500u);
  EXPECT_GT(commits, config.transactions / 3);
  EXPECT_GE(max_depth, config.min_depth);
}

// The names become test name suffixes, where gtest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, BtreeMutatorProperty,
                         ::testing::Values(Config{"SmallPages", 512, 400, 100, 1, 4},
                                           Config{"EnginePages", 4096, 1500, 70, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nesk
