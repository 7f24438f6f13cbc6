// The TransactionRegistry: readers counted by the state they read, the one write slot and
// the wait for it, persistent savepoints, and the free limit that commits ask for.
#include "transaction_tracker.h"

#include <string>

namespace nesk {

// begin_write advances the counter again before handing it out: after a last commit of 5 the
// counter starts at 6 and the first write transaction gets 7.
TransactionRegistry::TransactionRegistry(TransactionId last_committed)
    : counter_(last_committed.next()) {}

Result<void> TransactionRegistry::end_read(TransactionId id) {
  std::lock_guard lock(mutex_);
  auto it = live_readers_.find(id);
  if (it == live_readers_.end()) {
    return assertion_failed("ended read transaction " + std::to_string(id.value) + " is not registered");
  }
  // Readers of one state share an entry. It has to go at zero, because free_limit takes the first
  // key as the oldest state still read.
  if (--it->second == 0) live_readers_.erase(it);
  return {};
}

Result<TransactionId> TransactionRegistry::begin_write() {
  std::unique_lock lock(mutex_);
  // Tested before the wait, which only end_write can finish.
  if (live_write_ && write_owner_ == std::this_thread::get_id()) {
    return assertion_failed("write transaction already live on this thread");
  }
  // The wait lets go of the mutex, so end_write can get in to clear the slot.
  write_slot_free_.wait(lock, [&] { return !live_write_.has_value(); });
  counter_ = counter_.next();
  live_write_ = counter_;
  write_owner_ = std::this_thread::get_id();
  return counter_;
}

Result<void> TransactionRegistry::end_write(TransactionId id) {
  {
    std::lock_guard lock(mutex_);
    // An empty slot compares unequal to every id, so ending the same transaction twice is refused
    // as well.
    if (live_write_ != id) {
      return assertion_failed("ended write transaction " + std::to_string(id.value) +
                              " is not the live one");
    }
    live_write_.reset();
    write_owner_ = {};
  }
  // Notified after the lock is dropped, so the woken thread need not block on it again.
  write_slot_free_.notify_one();
  return {};
}

TransactionId TransactionRegistry::free_limit(TransactionId own) const {
  std::lock_guard lock(mutex_);
  if (live_readers_.empty()) return own;
  // The map is ordered, so the first key is the oldest. Readers at 7 and 9 give 8: records up to 7
  // expire, later ones stay.
  return live_readers_.begin()->first.next();
}

bool TransactionRegistry::any_savepoint() const {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

std::optional<TransactionId> TransactionRegistry::live_write() const {
  std::lock_guard lock(mutex_);
  return live_write_;
}

std::uint64_t TransactionRegistry::live_read_count(TransactionId id) const {
  std::lock_guard lock(mutex_);
  auto it = live_readers_.find(id);
  return it == live_readers_.end() ? 0 : it->second;
}

Result<void> TransactionRegistry::restore_savepoint_counter(SavepointId next) {
  std::lock_guard lock(mutex_);
  if (!valid_savepoints_.empty()) return assertion_failed("savepoint counter restored after registrations");
  next_savepoint_ = next;
  return {};
}

void TransactionRegistry::register_persistent_savepoint(SavepointId savepoint, TransactionId state) {
  std::lock_guard lock(mutex_);
  // A savepoint counts as a reader of its state, which holds free_limit back just as a live read
  // transaction does.
  ++live_readers_[state];
  valid_savepoints_[savepoint] = state;
}

SavepointId TransactionRegistry::next_savepoint_id() const {
  std::lock_guard lock(mutex_);
  return next_savepoint_;
}

}  // namespace nesk
