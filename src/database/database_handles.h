// The native objects behind the JavaScript objects of `tarnwell/nesk`: a Database, a Table
// (from Database#table or Transaction#table) and a Transaction (handed to the function of
// Database#transaction). Each is one table of one session in one scope, and they share the
// data operations; they differ in what else they offer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database_session.h"

namespace tarnwell {

class TableHandle {
 public:
  TableHandle(std::shared_ptr<DatabaseSession> session, std::string table, Scope scope)
      : session_(std::move(session)), table_(std::move(table)), scope_(scope) {}

  Result<std::optional<StoredText>> get(std::string_view key) { return session_->get(scope_, table_, key); }
  Result<void> set(std::string_view key, std::string_view value) { return session_->set(scope_, table_, key, value); }
  Result<bool> remove(std::string_view key) { return session_->remove(scope_, table_, key); }
  Result<std::uint64_t> count() { return session_->count(scope_, table_); }
  Result<std::vector<StoredPair>> getRange(const RangeQuery& query) { return session_->range(scope_, table_, query); }

  const std::shared_ptr<DatabaseSession>& session() const noexcept { return session_; }
  Scope scope() const noexcept { return scope_; }
  // When the process or worker ends with the object still alive: the file is closed, so that
  // it is not left to be repaired. Nothing can call the object afterwards.
  void release_at_exit() noexcept { session_->close_now(); }

 private:
  std::shared_ptr<DatabaseSession> session_;
  std::string table_;
  Scope scope_;
};

class DatabaseStore : public TableHandle {
 public:
  static Result<std::unique_ptr<DatabaseStore>> create(std::string_view path) {
    auto session = DatabaseSession::open(path);
    if (!session) return nesk::forward_error(session);
    return std::make_unique<DatabaseStore>(std::move(*session));
  }
  explicit DatabaseStore(std::shared_ptr<DatabaseSession> session)
      : TableHandle(std::move(session), std::string(kDefaultTable), kAutocommit) {}

  Result<std::vector<std::string>> tables() { return session()->tables(kAutocommit); }
  Result<void> close() { return session()->close(); }
};

class TableStore : public TableHandle {
 public:
  using TableHandle::TableHandle;
};

class TransactionStore : public TableHandle {
 public:
  TransactionStore(std::shared_ptr<DatabaseSession> session, Scope scope)
      : TableHandle(std::move(session), std::string(kDefaultTable), scope) {}
};

}  // namespace tarnwell
