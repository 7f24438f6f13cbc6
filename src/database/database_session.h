// The store behind `tarnwell/nesk`: one open engine file, shared by a Database, the tables
// taken from it and its transactions. Every table holds strings, as KeyValueDB's "store".
//
// Outside a transaction each write runs its own write transaction and commits durably
// before it returns, as KeyValueDB's do. Inside one (begin .. commit), writes go to the one
// running write transaction, which commits once. Reads see the running transaction's
// changes; outside one they see the last commit, through one read transaction shared until
// the next write (this session is the file's only writer).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/store_error.h"
#include "common/utf8.h"
#include "db.h"
#include "transactions.h"

namespace tarnwell {

// The pairs of a range read: start <= key < end (either bound may be absent), at most
// `limit` of them, in increasing key order or decreasing with `reverse`.
struct RangeQuery {
  std::optional<std::string_view> start;
  std::optional<std::string_view> end;
  std::optional<std::uint64_t> limit;
  bool reverse = false;
};

// Which transaction a handle works in: a number that `begin` handed out, or kAutocommit.
using Scope = std::uint64_t;
inline constexpr Scope kAutocommit = 0;

// The table a Database itself reads and writes, which KeyValueDB uses too.
inline constexpr std::string_view kDefaultTable = "store";

class DatabaseSession {
 public:
  // Creates or opens the file at `path` with KeyValueDB's settings, repairing it first when it
  // was left open.
  static Result<std::shared_ptr<DatabaseSession>> open(std::string_view path);
  explicit DatabaseSession(nesk::EngineDatabase database);
  DatabaseSession(const DatabaseSession&) = delete;
  DatabaseSession& operator=(const DatabaseSession&) = delete;
  ~DatabaseSession();

  // Texts handed out view a buffer of the session that stays valid until its next call: the
  // class surface turns them into JavaScript strings at once.
  Result<std::optional<StoredText>> get(Scope scope, std::string_view table, std::string_view key);
  Result<void> set(Scope scope, std::string_view table, std::string_view key, std::string_view value);
  // Whether the key was there. Like set, it creates the table when it does not exist.
  Result<bool> remove(Scope scope, std::string_view table, std::string_view key);
  // The number of pairs, kept with the table's root: nothing is walked.
  Result<std::uint64_t> count(Scope scope, std::string_view table);
  Result<std::vector<StoredPair>> range(Scope scope, std::string_view table, const RangeQuery& query);
  // The names of the tables, in byte order.
  Result<std::vector<std::string>> tables(Scope scope);

  // Begins the write transaction that writes in the returned scope go to. Refused while one
  // runs: transactions do not nest, and a second one would wait for the first for ever.
  Result<Scope> begin();
  // Commits the transaction durably. It has ended afterwards, also when the commit failed.
  Result<void> commit(Scope scope);
  // Throws the transaction's changes away; does nothing when it has already ended.
  void abort(Scope scope) noexcept;

  // Whether a handle in `scope` may be used: the file is open, and the scope is kAutocommit
  // or the running transaction's.
  Result<void> check(Scope scope) const;

  // Closes the file; refused while a transaction runs. Closing twice does nothing.
  Result<void> close();
  // Closes the file whatever runs, aborting a running transaction: for the end of the process
  // or worker, when nothing may be refused any more.
  void close_now() noexcept;

 private:
  struct Running {
    Scope scope;
    nesk::ReadWriteTransaction txn;
    // The tables written in it, open until the commit (dropped before txn: declared after).
    std::map<std::string, nesk::Table, std::less<>> tables;
    // A failed write that may have left a table half changed: the commit is refused.
    std::optional<StoreError> broken;
  };

  // The read transaction that reads outside a transaction share.
  Result<const nesk::ReadTransaction*> shared_reader();
  // The table as the last commit left it; null when it does not exist.
  Result<const nesk::ReadOnlyTable*> committed_table(std::string_view name);
  // Runs `use` on the table as reads in `scope` see it; `absent` when it does not exist.
  template <class R, class Use>
  Result<R> reading(Scope scope, std::string_view name, R absent, Use&& use);
  // Runs `change` on the table in `scope`'s write transaction, creating the table when needed.
  template <class R, class Change>
  Result<R> writing(Scope scope, std::string_view name, Change&& change);
  // Ends the shared read transaction: a write is about to begin.
  void drop_reads() noexcept;

  std::optional<nesk::EngineDatabase> database_;  // none once closed
  // The shared read transaction and the tables opened in it (none: no such table).
  std::optional<nesk::ReadTransaction> reader_;
  std::map<std::string, std::optional<nesk::ReadOnlyTable>, std::less<>> read_tables_;
  std::optional<Running> running_;
  Scope last_scope_ = kAutocommit;
  // What the last call handed out; every call drops it first (keeping the buffer).
  std::string found_;
};

}  // namespace tarnwell
