// Readers of committed trees on several threads while one writer changes the tree and
// commits: every reader sees exactly the state it started from, because committed pages are
// never modified. The suite runs under ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "test_storage.h"
#include "tree_pages.h"
#include "tree_store/btree.h"
#include "tree_store/btree_mutator.h"

namespace nesk {
namespace {

using testing::view_of;

const TreeFormat kStrings = TreeFormat::of(codec::kString, codec::kString);

std::string key_of(std::uint64_t i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "k%08llu", static_cast<unsigned long long>(i));
  return buf;
}

TEST(BtreeThreaded, ReadersSeeTheirSnapshotWhileAWriterCommits) {
  PageManagerOptions options;
  options.page_size = 512;
  options.region_max_data_pages = 4096;
  auto opened = PageManager::open_or_create(testing::MemoryStore::create().first, options);
  ASSERT_TRUE(opened);
  ASSERT_TRUE((*opened)->start_writing());
  PageManager& pm = **opened;
  PageManagerStore store(pm);

  // Commit c holds the keys 0..(c * 20) - 1, each with the value of the commit that wrote it.
  std::mutex published_mutex;
  std::optional<TreeRoot> published;
  std::uint64_t published_commit = 0;
  std::atomic<bool> done{false};
  constexpr std::uint64_t kCommits = 60, kPerCommit = 20;

  std::thread writer([&] {
    std::optional<TreeRoot> root;
    for (std::uint64_t c = 1; c <= kCommits; ++c) {
      // Freed pages are never handed back here, so no committed page is reused while a
      // reader may hold an older root.
      std::vector<PageId> freed;
      TreeWriter tree(store, root, kStrings, freed);
      for (std::uint64_t i = (c - 1) * kPerCommit; i < c * kPerCommit; ++i) {
        ASSERT_TRUE(tree.insert(view_of(key_of(i)), view_of(std::to_string(c))));
      }
      // Rewrite some earlier pairs too, so that old leaves are copied.
      for (std::uint64_t i = 0; i < c * kPerCommit; i += 7) {
        ASSERT_TRUE(tree.insert(view_of(key_of(i)), view_of(std::to_string(c))));
      }
      auto settled = tree.settle_checksums();
      ASSERT_TRUE(settled);
      ASSERT_TRUE(pm.commit(*settled, std::nullopt, std::nullopt, TransactionId{c}, false, false));
      root = *settled;
      std::lock_guard lock(published_mutex);
      published = root;
      published_commit = c;
    }
    done.store(true);
  });

  auto read = [&] {
    std::uint64_t checked = 0;
    while (!done.load() || checked == 0) {
      std::optional<TreeRoot> root;
      std::uint64_t commit;
      {
        std::lock_guard lock(published_mutex);
        root = published;
        commit = published_commit;
      }
      if (!root) continue;
      TreeReader tree(store, root, kStrings, ReadHint::Clean);
      auto walk = tree.walk();
      ASSERT_TRUE(walk);
      std::uint64_t n = 0;
      for (;;) {
        auto more = walk->next();
        ASSERT_TRUE(more) << more.error().debug();
        if (!*more) break;
        ASSERT_EQ(testing::text_of(walk->key()), key_of(n));
        std::uint64_t written = std::stoull(testing::text_of(walk->value()));
        // Every seventh pair was rewritten by the snapshot's own commit.
        ASSERT_EQ(written, n % 7 == 0 ? commit : n / kPerCommit + 1);
        ++n;
      }
      ASSERT_EQ(n, commit * kPerCommit);
      ASSERT_EQ(n, tree.length());
      ++checked;
    }
  };
  std::thread readers[3] = {std::thread(read), std::thread(read), std::thread(read)};
  writer.join();
  for (auto& r : readers) r.join();
}

}  // namespace
}  // namespace nesk
