// Which committed states are still being read, and which write transaction holds the one
// write slot. Commits ask it how far back freed pages may be handed out again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "error.h"
#include "types.h"

namespace nesk {

struct SavepointId {
  std::uint64_t value = 0;
  friend constexpr auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

class TransactionRegistry {
 public:
  // `last_committed` is the id of the file's last commit; write ids continue after it.
  explicit TransactionRegistry(TransactionId last_committed);

  // Registers a reader of the committed state that `read_state` returns (anything with a
  // `transaction_id`), read under the registry lock so that no commit computes its free
  // limit between the read and the registration.
  template <class ReadState>
  auto begin_read(ReadState&& read_state) {
    std::lock_guard lock(mutex_);
    auto state = read_state();
    ++live_readers_[state.transaction_id];
    return state;
  }
  // A missing registration is an internal fault.
  Result<void> end_read(TransactionId id);

  // Waits while another write transaction is live, then takes the slot with the next id.
  // A second write transaction on the thread that holds the slot would wait for ever;
  // it is refused instead.
  Result<TransactionId> begin_write();
  // Frees the slot and wakes one waiter; `id` must be the live write transaction.
  Result<void> end_write(TransactionId id);

  // Freed-pages records of transactions below this id are unreachable for every live
  // reader: the oldest read state plus one, or `own` when nobody reads.
  TransactionId free_limit(TransactionId own) const;
  bool any_savepoint() const;
  std::optional<TransactionId> live_write() const;
  std::uint64_t live_read_count(TransactionId id) const;

  // Savepoints kept in the file, restored at open before anyone else sees the registry.
  Result<void> restore_savepoint_counter(SavepointId next);
  void register_persistent_savepoint(SavepointId savepoint, TransactionId state);
  SavepointId next_savepoint_id() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable write_slot_free_;
  TransactionId counter_;
  std::optional<TransactionId> live_write_;
  std::thread::id write_owner_;
  std::map<TransactionId, std::uint64_t> live_readers_;
  SavepointId next_savepoint_;
  std::map<SavepointId, TransactionId> valid_savepoints_;
};

}  // namespace nesk
