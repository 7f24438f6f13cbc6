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

}  // namespace
}  // namespace nesk
