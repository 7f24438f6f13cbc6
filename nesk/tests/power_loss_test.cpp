// Power loss across a long random workload through the database: inserts, replacements,
// removals, growth to several levels and shrinking back. At every sync, the disk may hold
// what was synced before and any part of what was written since (a write may be lost,
// kept or torn, a length change lost or kept). Each such image must open, repairing as
// needed, hold exactly the last acknowledged state or the one in flight, verify, and
// account for every page once.
//
// The workload runs once: at each sync the images the disk could hold if the power went
// there are taken before the sync goes ahead, so that every sync point of the whole
// workload is tried without running it again from the start.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "engine_fixture.h"

namespace nesk {
namespace {

using namespace testing;
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Calls `at_sync` before each sync goes through to the power-loss file.
class SyncObserver final : public BackingStore {
 public:
  SyncObserver(std::unique_ptr<BackingStore> inner, std::function<void()> at_sync)
      : inner_(std::move(inner)), at_sync_(std::move(at_sync)) {}
  IoResult<std::uint64_t> len() override { return inner_->len(); }
  IoResult<void> read(std::uint64_t offset, MutableByteView out) override { return inner_->read(offset, out); }
  IoResult<void> set_len(std::uint64_t len) override { return inner_->set_len(len); }
  IoResult<void> write(std::uint64_t offset, ByteView bytes) override { return inner_->write(offset, bytes); }
  IoResult<void> sync_data() override {
    at_sync_();
    return inner_->sync_data();
  }

 private:
  std::unique_ptr<BackingStore> inner_;
  std::function<void()> at_sync_;
};

// Grows to a few hundred keys with values up to a page and more, then shrinks.
std::vector<Changes> workload(std::mt19937_64& rng, std::size_t commits) {
  std::vector<Changes> out;
  for (std::size_t c = 0; c < commits; ++c) {
    const bool shrinking = c > commits * 2 / 3;
    Changes changes;
    for (std::size_t n = 1 + rng() % 4; n > 0; --n) {
      std::string key = numbered("key", rng() % 300);
      if (rng() % (shrinking ? 2 : 6) == 0) {
        changes.push_back({std::move(key), std::nullopt});
      } else {
        const std::size_t len = rng() % 4 == 0 ? 1000 + rng() % 4000 : rng() % 120;
        changes.push_back({std::move(key), std::string(len, static_cast<char>('a' + rng() % 26))});
      }
    }
    out.push_back(std::move(changes));
  }
  return out;
}

TEST(PowerLoss, EverySyncOfALongWorkloadLeavesTheLastStateOrTheNext) {
  std::mt19937_64 rng(18);
  const std::vector<Changes> commits = workload(rng, 300);
  std::vector<Contents> states{{}};
  for (const auto& c : commits) {
    states.push_back(states.back());
    apply_changes(states.back(), c);
  }

  struct Image {
    Bytes bytes;
    std::size_t acknowledged;  // commits acknowledged when the power went
  };
  std::vector<Image> images;
  std::set<std::size_t> seen;  // hashes of the images taken, so that each is checked once
  std::size_t acknowledged = 0;
  std::size_t syncs = 0;
  auto [inner, file] = PowerLossStore::create();
  std::mt19937_64 image_rng(1818);
  auto take = [&, file = file] {
    ++syncs;
    for (int kind = 0; kind < 2; ++kind) {
      Bytes bytes = kind == 0 ? file->image_with_all_pending() : file->image_after_crash(image_rng);
      const std::size_t hash = std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (bytes.empty() || !seen.insert(hash).second) continue;
      images.push_back({std::move(bytes), acknowledged});
    }
  };
  {
    auto db = open_store(std::make_unique<SyncObserver>(std::move(inner), take));
    ASSERT_TRUE(db) << db.error().debug();
    for (const auto& c : commits) {
      write(*db, c);
      if (HasFatalFailure()) return;
      ++acknowledged;
    }
  }
  ASSERT_GT(syncs, commits.size());

  std::uint64_t largest = 0;
  for (const Image& image : images) {
    largest = std::max<std::uint64_t>(largest, image.bytes.size());
    auto [store, f] = MemoryStore::create(image.bytes);
    auto db = open_store(std::move(store));
    ASSERT_TRUE(db) << "after " << image.acknowledged << " commits: " << db.error().debug();
    auto contents = read_all(*db);
    ASSERT_TRUE(contents) << contents.error().debug();
    const bool last = *contents == states[image.acknowledged];
    const bool in_flight = image.acknowledged + 1 < states.size() && *contents == states[image.acknowledged + 1];
    ASSERT_TRUE(last || in_flight) << "after " << image.acknowledged << " commits";
    ASSERT_TRUE(trees_verify(db->page_manager())) << "after " << image.acknowledged << " commits";
    expect_no_leak(db->page_manager());
    if (HasFailure()) return;
  }
  // The workload reached several levels and grew the file.
  EXPECT_GT(largest, 1u << 20);
  std::printf("power loss: %zu syncs, %zu distinct images checked\n", syncs, images.size());
}

// The images the disk could hold at each sync of whatever runs on `image` while `run` is
// given the database: all of what was written since the last sync, and random parts of it.
std::vector<Bytes> images_at_each_sync(const Bytes& image, std::uint64_t seed,
                                       const std::function<void(EngineDatabase&)>& run) {
  std::vector<Bytes> images;
  std::set<std::size_t> seen;
  std::mt19937_64 rng(seed);
  auto [inner, file] = PowerLossStore::create(image);
  auto take = [&, file = file] {
    for (int kind = 0; kind < 5; ++kind) {
      Bytes bytes = kind == 0 ? file->image_with_all_pending() : file->image_after_crash(rng);
      const std::size_t hash = std::hash<std::string_view>{}(
          std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      if (!bytes.empty() && seen.insert(hash).second) images.push_back(std::move(bytes));
    }
  };
  auto db = open_store(std::make_unique<SyncObserver>(std::move(inner), take));
  EXPECT_TRUE(db) << db.error().debug();
  if (db) run(*db);
  return images;
}

// A process killed with the file open, then a power loss at any sync of the repair at the
// next open, or of the close after it, or a second one while the repair of the first
// image runs: every image opens, holds every committed pair, and takes further commits.
TEST(PowerLoss, EverySyncOfARepairAndOfTheCloseAfterItLosesNothing) {
  std::mt19937_64 rng(22);
  Contents model;
  Bytes killed;
  {
    auto m = open_memory();
    std::vector<std::pair<std::string, std::optional<std::string>>> load;
    for (int i = 0; i < 600; ++i) load.push_back({numbered("key", i), std::string(40, char('a' + i % 26))});
    write(*m.db, load);
    apply_changes(model, load);
    m.db.reset();
    auto again = open_memory(m.file->snapshot());
    for (int c = 0; c < 100; ++c) {
      std::vector<std::pair<std::string, std::optional<std::string>>> changes;
      for (int n = 0; n < 3; ++n) {
        std::string key = numbered("key", rng() % 700);
        if (rng() % 3 == 0) {
          changes.push_back({std::move(key), std::nullopt});
        } else {
          changes.push_back({std::move(key), std::string(rng() % 200, char('A' + c % 26))});
        }
      }
      write(*again.db, changes);
      apply_changes(model, changes);
    }
    killed = again.file->snapshot();  // as SIGKILL leaves it: the file still marked open
  }

  const std::vector<std::pair<std::string, std::optional<std::string>>> more = {{"key:after", "written"},
                                                                                 {numbered("key", 1), std::nullopt}};
  Contents next = model;
  apply_changes(next, more);
  auto holds_everything = [&](const Bytes& image, const std::string& what) {
    std::shared_ptr<MemoryFile> file;
    {
      auto m = open_memory(image);
      ASSERT_TRUE(m.db) << what;
      auto contents = read_all(*m.db);
      ASSERT_TRUE(contents) << what << ": " << contents.error().debug();
      ASSERT_EQ(*contents, model) << what;
      write(*m.db, more);
      expect_no_leak(m.db->page_manager());
      file = m.file;
    }
    auto reopened = open_memory(file->snapshot());
    ASSERT_TRUE(reopened.db) << what;
    auto after = read_all(*reopened.db);
    ASSERT_TRUE(after) << what;
    ASSERT_EQ(*after, next) << what << ": the commit after the repair";
    ASSERT_TRUE(trees_verify(reopened.db->page_manager())) << what;
    expect_no_leak(reopened.db->page_manager());
  };

  const std::vector<Bytes> first = images_at_each_sync(killed, 1, [](EngineDatabase&) {});
  ASSERT_GE(first.size(), 4u);
  std::size_t second = 0;
  for (std::size_t i = 0; i < first.size(); ++i) {
    holds_everything(first[i], "image " + std::to_string(i));
    if (HasFatalFailure()) return;
    // The power goes again while this image is repaired.
    for (const Bytes& again : images_at_each_sync(first[i], 100 + i, [](EngineDatabase&) {})) {
      holds_everything(again, "image " + std::to_string(i) + " then " + std::to_string(second++));
      if (HasFatalFailure()) return;
    }
  }
  std::printf("repair power loss: %zu images, %zu after a second loss\n", first.size(), second);
}

// A commit whose pages made the file grow syncs once, with the new length among its pending
// changes: every image of that sync (the length kept or lost, the header kept or not) opens
// with the state before the commit or after it.
TEST(PowerLoss, ACommitThatGrewTheFileLeavesTheLastStateOrTheNext) {
  auto [inner, file] = PowerLossStore::create();
  std::size_t syncs = 0;
  std::vector<Bytes> images;
  bool watching = false;
  std::mt19937_64 image_rng(23);
  auto take = [&, file = file] {
    ++syncs;
    if (!watching) return;
    images.push_back(file->image_with_all_pending());
    for (int i = 0; i < 200; ++i) images.push_back(file->image_after_crash(image_rng));
  };
  const Changes before = {{"a", "1"}};
  Changes grown;
  for (std::uint64_t i = 0; i < 400; ++i) grown.push_back({numbered("big", i), std::string(3000, 'g')});
  Contents states[2];
  apply_changes(states[0], before);
  states[1] = states[0];
  apply_changes(states[1], grown);
  std::uint64_t length_before = 0;
  {
    auto db = open_store(std::make_unique<SyncObserver>(std::move(inner), take));
    ASSERT_TRUE(db) << db.error().debug();
    write(*db, before);
    length_before = file->current.size();
    const std::size_t syncs_before = syncs;
    watching = true;
    write(*db, grown);
    watching = false;
    EXPECT_EQ(syncs - syncs_before, 1u) << "one sync for the commit, none for the growth";
    EXPECT_GT(file->current.size(), length_before);
  }
  for (const Bytes& image : images) {
    auto [store, f] = MemoryStore::create(image);
    auto db = open_store(std::move(store));
    ASSERT_TRUE(db) << "image of " << image.size() << " bytes: " << db.error().debug();
    auto contents = read_all(*db);
    ASSERT_TRUE(contents) << contents.error().debug();
    ASSERT_TRUE(*contents == states[0] || *contents == states[1]) << "image of " << image.size() << " bytes";
    ASSERT_TRUE(trees_verify(db->page_manager()));
    expect_no_leak(db->page_manager());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace nesk
