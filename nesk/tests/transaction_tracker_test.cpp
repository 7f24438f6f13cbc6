// The transaction registry: ids after the last commit, the free limit and readers, savepoints,
// refused inconsistencies, and the wait for the write slot.
#include "transaction_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace nesk {
namespace {

// Checks the registry that hands out write transaction ids, tracks live readers and savepoints,
// and works out which transactions' pages may be freed. A reader registers through a callable that
// returns a state, and this minimal struct stands for that state, as the tests need nothing but
// its transaction id. Each test builds its own registry from a last committed id and drives it
// directly, without a database. The last test uses two threads, because a second begin_write on
// the owning thread is refused instead of waiting.
struct State {
  TransactionId transaction_id;
};

TEST(TransactionRegistry, WriteIdsContinueAfterTheLastCommit) {
  TransactionRegistry registry(TransactionId{7});
  auto first = registry.begin_write();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, 9u);  // the counter starts at last + 1 and hands out the next one
  ASSERT_TRUE(registry.end_write(*first));
  auto second = registry.begin_write();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, 10u);
  ASSERT_TRUE(registry.end_write(*second));
}

TEST(TransactionRegistry, FreeLimitFollowsTheOldestReader) {
  TransactionRegistry registry(TransactionId{1});
  EXPECT_EQ(registry.free_limit(TransactionId{5}), TransactionId{5});
  registry.begin_read([] { return State{TransactionId{3}}; });
  registry.begin_read([] { return State{TransactionId{2}}; });
  registry.begin_read([] { return State{TransactionId{2}}; });
  EXPECT_EQ(registry.live_read_count(TransactionId{2}), 2u);
  // The limit is the smaller of the given id and the oldest reader's id plus one, here 2 + 1 = 3.
  EXPECT_EQ(registry.free_limit(TransactionId{5}), TransactionId{3});
  // Two readers share state 2, so ending one of them must not move the limit.
  ASSERT_TRUE(registry.end_read(TransactionId{2}));
  EXPECT_EQ(registry.free_limit(TransactionId{5}), TransactionId{3});
  ASSERT_TRUE(registry.end_read(TransactionId{2}));
  EXPECT_EQ(registry.free_limit(TransactionId{5}), TransactionId{4});
  ASSERT_TRUE(registry.end_read(TransactionId{3}));
  EXPECT_EQ(registry.free_limit(TransactionId{5}), TransactionId{5});
}

TEST(TransactionRegistry, InconsistenciesAreReportedNotFatal) {
  TransactionRegistry registry(TransactionId{0});
  auto read = registry.end_read(TransactionId{4});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().debug(), "Corrupted(\"assertion failed: ended read transaction 4 is not registered\")");
  auto id = registry.begin_write();
  ASSERT_TRUE(id);
  // The registry starts after commit 0, so the live id is 2 and its successor is 3. The refused
  // call must leave 2 live.
  auto wrong = registry.end_write(id->next());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().debug(), "Corrupted(\"assertion failed: ended write transaction 3 is not the live one\")");
  EXPECT_EQ(registry.live_write(), id.value());
}

TEST(TransactionRegistry, SecondWriteOnTheOwningThreadIsRefused) {
  TransactionRegistry registry(TransactionId{0});
  auto id = registry.begin_write();
  ASSERT_TRUE(id);
  // Waiting here could never end, since the thread that would have to finish the first transaction
  // is the one waiting.
  auto again = registry.begin_write();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().debug(), "Corrupted(\"assertion failed: write transaction already live on this thread\")");
  ASSERT_TRUE(registry.end_write(*id));
  EXPECT_TRUE(registry.begin_write());
}

TEST(TransactionRegistry, SavepointsHoldTheirStateLikeReaders) {
  TransactionRegistry registry(TransactionId{0});
  ASSERT_TRUE(registry.restore_savepoint_counter(SavepointId{12}));
  // The restored value is itself the next id handed out, not the one before it.
  EXPECT_EQ(registry.next_savepoint_id(), SavepointId{12});
  EXPECT_FALSE(registry.any_savepoint());
  registry.register_persistent_savepoint(SavepointId{3}, TransactionId{6});
  EXPECT_TRUE(registry.any_savepoint());
  EXPECT_EQ(registry.free_limit(TransactionId{9}), TransactionId{7});
  // By now an id has been given out and a savepoint registered; setting the counter again is
  // refused.
  EXPECT_FALSE(registry.restore_savepoint_counter(SavepointId{13}));
}

TEST(TransactionRegistryThreaded, BeginWriteWaitsForTheSlot) {
  TransactionRegistry registry(TransactionId{0});
  auto first = registry.begin_write();
  ASSERT_TRUE(first);
  std::atomic<bool> second_began{false};
  std::thread other([&] {
    auto second = registry.begin_write();
    // Set before the assertions, so that the main thread learns of the return even if one of them
    // ends this lambda early.
    second_began = true;
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value, first->value + 1);
    ASSERT_TRUE(registry.end_write(*second));
  });
  // Gives a begin_write that fails to wait the time to show itself. A slow start of the other
  // thread can't fail the check below, because the flag is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_began.load());
  ASSERT_TRUE(registry.end_write(*first));
  other.join();
  EXPECT_TRUE(second_began.load());
  EXPECT_FALSE(registry.live_write());
}

}  // namespace
}  // namespace nesk
