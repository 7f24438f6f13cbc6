// I/O faults at every storage call of a workload that goes through the database the way
// the KeyValueDB store does (one transaction per call): opens, sets, removes, gets, walks
// and closes. For each kind of call (read, write, sync, set length), each error (EIO and
// ENOSPC) and each k, the k-th such call fails; the workload goes on to its end, each
// call succeeding or returning an error, and the file is then opened again on healthy
// storage. Every acknowledged write must be there, a write that failed wholly there or
// wholly absent, and every tree must verify with each page accounted for once.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>

#include "engine_fixture.h"

namespace nesk {
namespace {

using namespace testing;

struct Step {
  enum Kind { Open, Set, Remove, Get, Walk, Close } kind;
  std::string key;
  std::string value;
};

std::vector<Step> workload() {
  std::vector<Step> steps{{Step::Open, "", ""}};
  for (int i = 0; i < 18; ++i) {
    // Some values fill most of a page, so that the tree grows a level.
    steps.push_back({Step::Set, numbered("k", i * 7 % 18), std::string(i % 3 == 0 ? 3000 : 40, 'a' + i % 26)});
    if (i % 6 == 5) steps.push_back({Step::Get, numbered("k", i - 2), ""});
  }
  steps.push_back({Step::Walk, "", ""});
  for (int i : {3, 10, 16}) steps.push_back({Step::Remove, numbered("k", i), ""});
  steps.push_back({Step::Set, "k3", "back"});
  steps.push_back({Step::Close, "", ""});
  steps.push_back({Step::Open, "", ""});
  steps.push_back({Step::Walk, "", ""});
  for (int i = 0; i < 6; ++i) steps.push_back({Step::Set, numbered("n", i), std::string(500 * i, 'z')});
  steps.push_back({Step::Remove, "k0", ""});
  steps.push_back({Step::Get, "n5", ""});
  steps.push_back({Step::Close, "", ""});
  return steps;
}

// What each key may hold: one value once a write of it is acknowledged, more while a
// failed write of it may or may not have landed. Absent keys hold nullopt.
using Possible = std::map<std::string, std::set<std::optional<std::string>>>;

bool allowed(const Possible& possible, const std::string& key, const std::optional<std::string>& value) {
  auto it = possible.find(key);
  if (it == possible.end()) return !value;
  return it->second.count(value) != 0;
}

// A walk's answer: every key it shows may hold its value, every key it misses may be absent.
void check_contents(const Possible& possible, const Contents& contents, const std::string& trace) {
  for (const auto& [key, value] : contents) ASSERT_TRUE(allowed(possible, key, value)) << trace << ": " << key;
  for (const auto& [key, values] : possible) {
    if (contents.count(key) == 0) {
      ASSERT_TRUE(values.count(std::nullopt)) << trace << ": lost " << key;
    }
  }
}

bool write_one(EngineDatabase& db, const std::string& key, const std::optional<std::string>& value) {
  auto txn = db.begin_write();
  if (!txn) return false;
  {
    auto table = txn->open_table(kStore);
    if (!table) return false;
    if (value ? !table->insert(key, *value) : !table->remove(key)) return false;
  }
  return bool(txn->commit());
}

// Runs the workload over `file`; failures are expected, wrong answers are not.
void run(const std::vector<Step>& steps, const std::shared_ptr<MemoryFile>& file, Possible& possible,
         const std::string& trace) {
  std::optional<EngineDatabase> db;
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Open: {
        auto opened = open_store(std::make_unique<MemoryStore>(file));
        if (opened) db.emplace(std::move(*opened));
        break;
      }
      case Step::Close:
        db.reset();
        break;
      case Step::Set:
      case Step::Remove: {
        if (!db) break;
        const std::optional<std::string> value =
            step.kind == Step::Set ? std::optional<std::string>(step.value) : std::nullopt;
        auto& slot = possible[step.key];
        if (slot.empty()) slot.insert(std::nullopt);
        if (write_one(*db, step.key, value)) {
          slot = {value};
        } else {
          slot.insert(value);
        }
        break;
      }
      case Step::Get: {
        if (!db) break;
        auto txn = db->begin_read();
        if (!txn) break;
        auto table = txn->open_table(kStore);
        if (!table) break;
        auto got = table->get(step.key);
        if (got) {
          ASSERT_TRUE(allowed(possible, step.key, *got)) << trace << ": get " << step.key;
        }
        break;
      }
      case Step::Walk: {
        if (!db) break;
        auto contents = read_all(*db);
        if (contents) check_contents(possible, *contents, trace + ": walk");
        break;
      }
    }
  }
}

TEST(IoFaults, AFaultAtAnyStorageCallOfAWorkloadLosesNothingAcknowledged) {
  const std::vector<Step> steps = workload();
  std::uint64_t fault_points = 0;
  for (StoreOp op : {StoreOp::Read, StoreOp::Write, StoreOp::SyncData, StoreOp::SetLen}) {
    for (int err : {EIO, ENOSPC}) {
      for (std::uint64_t k = 1;; ++k) {
        const std::string trace = std::string(op_name(op)) + " #" + std::to_string(k) + " errno " + std::to_string(err);
        auto file = std::make_shared<MemoryFile>();
        file->fail_nth(op, k, err);
        Possible possible;
        run(steps, file, possible, trace);
        if (HasFatalFailure()) return;
        const bool hit = file->seen >= k;
        file->fail_nth(op, 0);
        if (!hit) break;
        ++fault_points;

        auto reopened = open_store(std::make_unique<MemoryStore>(file));
        ASSERT_TRUE(reopened) << trace << ": " << reopened.error().debug();
        auto contents = read_all(*reopened);
        ASSERT_TRUE(contents) << trace << ": " << contents.error().debug();
        check_contents(possible, *contents, trace + ": reopened");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(trees_verify(reopened->page_manager())) << trace;
        expect_no_leak(reopened->page_manager());
        if (HasFailure()) {
          ADD_FAILURE() << trace;
          return;
        }
      }
    }
  }
  EXPECT_GT(fault_points, 200u);
  std::printf("I/O faults: %llu fault points tried\n", static_cast<unsigned long long>(fault_points));
}

}  // namespace
}  // namespace nesk
