// The session of `tarnwell/nesk`: reads through the running transaction or the shared read
// transaction, writes committed on their own or gathered in the running transaction, and
// the tables and ranges they work on.
#include "database/database_session.h"

#include <utility>

#include "error.h"
#include "keyvaluedb/engine_text.h"
#include "keyvaluedb/keyvaluedb_store.h"

namespace tarnwell {

namespace {

nesk::TableSpec table_spec(std::string_view name) { return nesk::TableSpec::strings(std::string(name)); }

}  // namespace

Result<std::shared_ptr<DatabaseSession>> DatabaseSession::open(std::string_view path) {
  std::string owned(path);
  if (owned.find('\0') != std::string::npos) {
    // The operating system would read the name only up to the NUL: another file.
    return engine_failure(nesk::DatabaseOpenError(nesk::PageStoreError(
        nesk::IoError::custom(nesk::IoErrorKind::InvalidInput, "file name contains a NUL character"))));
  }
  auto database = nesk::EngineDatabase::create(owned, KeyValueDbStore::options());
  if (!database) return engine_failure(database.error());
  return std::make_shared<DatabaseSession>(std::move(*database));
}

DatabaseSession::DatabaseSession(nesk::EngineDatabase database) : database_(std::move(database)) {}

DatabaseSession::~DatabaseSession() { close_now(); }

Result<void> DatabaseSession::check(Scope scope) const {
  if (scope != kAutocommit && (!running_ || running_->scope != scope)) return fail("Transaction has ended");
  if (!database_) return fail("Db not initialized");
  return {};
}

void DatabaseSession::drop_reads() noexcept {
  read_tables_.clear();
  reader_.reset();
}

Result<const nesk::ReadTransaction*> DatabaseSession::shared_reader() {
  if (!reader_) {
    auto txn = database_->begin_read();
    if (!txn) return engine_failure(txn.error());
    reader_.emplace(std::move(*txn));
  }
  return &*reader_;
}

Result<const nesk::ReadOnlyTable*> DatabaseSession::committed_table(std::string_view name) {
  auto reader = shared_reader();
  if (!reader) return nesk::forward_error(reader);
  auto it = read_tables_.find(name);
  if (it == read_tables_.end()) {
    // A table that does not exist reads as empty; any other failure (storage, a damaged
    // catalog, a table of other types) is reported, so that it never reads as absence.
    auto table = (*reader)->open_table(table_spec(name));
    if (!table && !table.error().is<nesk::TableOpenError::TableDoesNotExist>()) return engine_failure(table.error());
    it = read_tables_.emplace(std::string(name), std::nullopt).first;
    if (table) it->second.emplace(std::move(*table));
  }
  return it->second ? &*it->second : nullptr;
}

template <class R, class Use>
Result<R> DatabaseSession::reading(Scope scope, std::string_view name, R absent, Use&& use) {
  found_.clear();
  if (auto ok = check(scope); !ok) return nesk::forward_error(ok);
  // A table the running transaction has written is read there, its changes included; any
  // other is as the last commit left it, which is where the transaction began.
  if (running_) {
    if (running_->broken) return fail(*running_->broken);
    if (auto open = running_->tables.find(name); open != running_->tables.end()) return use(open->second);
  }
  auto table = committed_table(name);
  if (!table) return nesk::forward_error(table);
  if (*table == nullptr) return absent;
  return use(**table);
}

template <class R, class Change>
Result<R> DatabaseSession::writing(Scope scope, std::string_view name, Change&& change) {
  found_.clear();
  if (auto ok = check(scope); !ok) return nesk::forward_error(ok);
  if (scope == kAutocommit) {
    if (running_) return fail("Cannot write outside the running transaction: write through its txn");
    drop_reads();
    auto txn = database_->begin_write();
    if (!txn) return engine_failure(txn.error());
    std::optional<R> result;
    {
      // A failure before the commit drops the transaction, which aborts it.
      auto table = txn->open_table(table_spec(name));
      if (!table) return engine_failure(table.error());
      auto changed = change(*table);
      if (!changed) return engine_failure(changed.error());
      result.emplace(std::move(*changed));
    }  // dropping the table stages its new root
    auto committed = txn->commit();
    if (!committed) return engine_failure(committed.error());
    return std::move(*result);
  }
  Running& running = *running_;
  if (running.broken) return fail(*running.broken);
  auto open = running.tables.find(name);
  if (open == running.tables.end()) {
    auto table = running.txn.open_table(table_spec(name));
    if (!table) return engine_failure(table.error());
    open = running.tables.emplace(std::string(name), std::move(*table)).first;
  }
  auto changed = change(open->second);
  if (!changed) {
    // A pair over the size limits is refused before anything changes; after any other
    // failure the table may be half changed, and the transaction must not commit.
    auto failure = engine_failure(changed.error());
    if (!changed.error().template is<nesk::PageStoreError::ValueTooLarge>()) running.broken = failure.error;
    return failure;
  }
  return std::move(*changed);
}

Result<std::optional<StoredText>> DatabaseSession::get(Scope scope, std::string_view table, std::string_view key) {
  return reading(scope, table, std::optional<StoredText>(),
                 [&](const auto& t) -> Result<std::optional<StoredText>> {
                   // A point lookup copies the value into found_, whose buffer is reused.
                   auto present = t.get_into(key, found_);
                   if (!present) return engine_failure(present.error());
                   if (!*present) return std::optional<StoredText>();
                   auto value = stored_text(found_, "value");
                   if (!value) return nesk::forward_error(value);
                   return std::optional<StoredText>(*value);
                 });
}

Result<void> DatabaseSession::set(Scope scope, std::string_view table, std::string_view key,
                                  std::string_view value) {
  auto done = writing<bool>(scope, table, [&](nesk::Table& t) -> nesk::Result<bool> {
    auto inserted = t.insert(key, value);
    if (!inserted) return nesk::forward_error(inserted);
    return true;
  });
  if (!done) return nesk::forward_error(done);
  return {};
}

Result<bool> DatabaseSession::remove(Scope scope, std::string_view table, std::string_view key) {
  return writing<bool>(scope, table, [&](nesk::Table& t) { return t.remove(key); });
}

Result<std::uint64_t> DatabaseSession::count(Scope scope, std::string_view table) {
  return reading(scope, table, std::uint64_t{0}, [](const auto& t) -> Result<std::uint64_t> { return t.len(); });
}

Result<std::vector<StoredPair>> DatabaseSession::range(Scope scope, std::string_view table, const RangeQuery& query) {
  return reading(scope, table, std::vector<StoredPair>(), [&](const auto& t) -> Result<std::vector<StoredPair>> {
    std::vector<StoredPair> pairs;
    if (query.limit == std::uint64_t{0}) return pairs;
    auto walk = t.range(nesk::KeyRange{query.start, query.end, query.reverse});
    if (!walk) return engine_failure(walk.error());
    // Pairs go into found_ end to end; views are made once it no longer grows.
    struct Taken {
      std::size_t key_length, value_length;
      bool key_ascii, value_ascii;
    };
    std::vector<Taken> taken;
    while (!query.limit || taken.size() < *query.limit) {
      auto entry = walk->next();
      if (!entry) return engine_failure(entry.error());
      if (!*entry) break;
      auto key = stored_text((*entry)->key, "key");
      if (!key) return nesk::forward_error(key);
      auto value = stored_text((*entry)->value, "value");
      if (!value) return nesk::forward_error(value);
      taken.push_back(Taken{key->bytes.size(), value->bytes.size(), key->ascii, value->ascii});
      found_.append(key->bytes);
      found_.append(value->bytes);
    }
    pairs.reserve(taken.size());
    const char* at = found_.data();
    for (const Taken& p : taken) {
      StoredText key{std::string_view(at, p.key_length), p.key_ascii};
      StoredText value{std::string_view(at + p.key_length, p.value_length), p.value_ascii};
      pairs.push_back(StoredPair{key, value});
      at += p.key_length + p.value_length;
    }
    return pairs;
  });
}

Result<std::vector<std::string>> DatabaseSession::tables(Scope scope) {
  found_.clear();
  if (auto ok = check(scope); !ok) return nesk::forward_error(ok);
  if (running_) {
    auto names = running_->txn.table_names();
    if (!names) return engine_failure(names.error());
    return std::move(*names);
  }
  auto reader = shared_reader();
  if (!reader) return nesk::forward_error(reader);
  auto names = (*reader)->table_names();
  if (!names) return engine_failure(names.error());
  return std::move(*names);
}

Result<Scope> DatabaseSession::begin() {
  found_.clear();
  if (!database_) return fail("Db not initialized");
  if (running_) return fail("A transaction is already running: transactions do not nest");
  drop_reads();
  auto txn = database_->begin_write();
  if (!txn) return engine_failure(txn.error());
  running_.emplace(Running{++last_scope_, std::move(*txn), {}, std::nullopt});
  return running_->scope;
}

Result<void> DatabaseSession::commit(Scope scope) {
  found_.clear();
  if (scope == kAutocommit) return fail("Transaction has ended");
  if (auto ok = check(scope); !ok) return nesk::forward_error(ok);
  Running running = std::move(*running_);
  running_.reset();
  // Reads during the transaction of tables it did not write may have begun the shared read
  // transaction: after the commit it would show the old state.
  drop_reads();
  if (running.broken) return fail(std::move(*running.broken));  // dropping it aborts
  running.tables.clear();  // dropping a table stages its new root
  auto committed = running.txn.commit();
  if (!committed) return engine_failure(committed.error());
  return {};
}

void DatabaseSession::abort(Scope scope) noexcept {
  if (running_ && running_->scope == scope) running_.reset();
}

Result<void> DatabaseSession::close() {
  if (running_) return fail("Cannot close the database while a transaction is running");
  close_now();
  return {};
}

void DatabaseSession::close_now() noexcept {
  running_.reset();
  drop_reads();
  found_ = std::string();
  database_.reset();
}

}  // namespace tarnwell
