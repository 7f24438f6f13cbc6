// The engine's error types. Each has a display text (for people) and a debug rendering
// (the structured form the KeyValueDB store shows); both are part of the interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "expected.h"
#include "types.h"

namespace nesk {

// A string in double quotes, with backslash escapes for '"', '\\', LF, CR and tab.
std::string quoted(std::string_view text);

// ---- Operating-system I/O errors ----

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  Interrupted,
  InvalidInput,
  IsADirectory,
  NotADirectory,
  StorageFull,
  ReadOnlyFilesystem,
  FileTooLarge,
  FilesystemQuotaExceeded,
  OutOfMemory,
  InvalidFilename,
  TooManyLinks,
  Unsupported,
  TimedOut,
  BrokenPipe,
  UnexpectedEof,
  WriteZero,
  Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind) noexcept;
// The conventional kind of an errno value; Uncategorized for numbers without one.
IoErrorKind io_error_kind_of(int code) noexcept;

// An I/O failure: either an operating-system error number (with the system's message),
// or one the engine raises itself (a read that reaches the end of the file, an
// allocation that fails), which has a kind and a message but no number.
class IoError {
 public:
  static IoError from_errno(int code);
  static IoError custom(IoErrorKind kind, std::string message);
  static IoError unexpected_eof();
  static IoError out_of_memory();

  std::optional<int> code() const noexcept { return code_; }
  IoErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // "No such file or directory (os error 2)"; the message alone for engine-raised errors.
  std::string display() const;
  // "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }", or
  // "Custom { kind: UnexpectedEof, error: \"...\" }" for engine-raised errors.
  std::string debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  std::optional<int> code_;
  IoErrorKind kind_ = IoErrorKind::Uncategorized;
  std::string message_;
};

template <class T>
using IoResult = Expected<T, IoError>;

// ---- Source locations (of a lock use or a table open) ----

struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t col = 0;

  std::string display() const;  // "file:line:col"
  std::string debug() const;    // "Location { file: \"f\", line: 1, col: 2 }"
  friend bool operator==(const Location&, const Location&) = default;
};

// ---- PageStoreError: the basic error of the page store and the trees ----

class PageStoreError {
 public:
  struct Corrupted {
    std::string message;
  };
  struct ValueTooLarge {
    std::uint64_t length = 0;
  };
  struct Io {
    IoError error;
  };
  struct PreviousIo {};
  struct LockPoisoned {
    Location location;
  };
  using Variant = std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned>;

  PageStoreError(Corrupted v) : v_(std::move(v)) {}
  PageStoreError(ValueTooLarge v) : v_(v) {}
  PageStoreError(Io v) : v_(std::move(v)) {}
  PageStoreError(PreviousIo v) : v_(v) {}
  PageStoreError(LockPoisoned v) : v_(std::move(v)) {}
  PageStoreError(IoError e) : v_(Io{std::move(e)}) {}

  static PageStoreError corrupted(std::string message) { return Corrupted{std::move(message)}; }
  // A broken internal invariant; correct use never reaches one.
  static PageStoreError assertion_failed(std::string_view what) {
    return Corrupted{"assertion failed: " + std::string(what)};
  }

  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

template <class T>
using Result = Expected<T, PageStoreError>;

inline Unexpected<PageStoreError> corrupted(std::string message) {
  return unexpected(PageStoreError::corrupted(std::move(message)));
}
inline Unexpected<PageStoreError> assertion_failed(std::string_view what) {
  return unexpected(PageStoreError::assertion_failed(what));
}

// ---- DatabaseOpenError: creating or opening a database ----

class DatabaseOpenError {
 public:
  struct DatabaseAlreadyOpen {};
  struct RepairAborted {};
  struct UpgradeRequired {
    std::uint8_t version = 0;
  };
  struct Storage {
    PageStoreError error;
  };
  using Variant = std::variant<DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage>;

  DatabaseOpenError(DatabaseAlreadyOpen v) : v_(v) {}
  DatabaseOpenError(RepairAborted v) : v_(v) {}
  DatabaseOpenError(UpgradeRequired v) : v_(v) {}
  DatabaseOpenError(Storage v) : v_(std::move(v)) {}
  DatabaseOpenError(PageStoreError e) : v_(Storage{std::move(e)}) {}

  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

// ---- TransactionBeginError ----

class TransactionBeginError {
 public:
  struct Storage {
    PageStoreError error;
  };
  // Kept for the rendering; nothing in this system produces it.
  struct ReadTransactionStillInUse {};
  using Variant = std::variant<Storage, ReadTransactionStillInUse>;

  TransactionBeginError(Storage v) : v_(std::move(v)) {}
  TransactionBeginError(ReadTransactionStillInUse v) : v_(v) {}
  TransactionBeginError(PageStoreError e) : v_(Storage{std::move(e)}) {}

  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // Met while opening a database, the error becomes its storage error.
  PageStoreError into_storage() const;

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

// ---- TableOpenError ----

// "TypeName { classification: Internal, name: \"String\" }"
std::string debug_type_name(const TypeName& type);

class TableOpenError {
 public:
  struct TableTypeMismatch {
    std::string table;
    TypeName key;
    TypeName value;
  };
  struct TableIsMultimap {
    std::string table;
  };
  struct TableIsNotMultimap {
    std::string table;
  };
  struct TypeDefinitionChanged {
    TypeName name;
    std::uint64_t alignment = 0;
    std::optional<std::uint64_t> width;
  };
  struct TableDoesNotExist {
    std::string table;
  };
  struct TableAlreadyOpen {
    std::string table;
    Location location;
  };
  struct Storage {
    PageStoreError error;
  };
  using Variant = std::variant<TableTypeMismatch, TableIsMultimap, TableIsNotMultimap,
                               TypeDefinitionChanged, TableDoesNotExist, TableAlreadyOpen, Storage>;

  TableOpenError(TableTypeMismatch v) : v_(std::move(v)) {}
  TableOpenError(TableIsMultimap v) : v_(std::move(v)) {}
  TableOpenError(TableIsNotMultimap v) : v_(std::move(v)) {}
  TableOpenError(TypeDefinitionChanged v) : v_(std::move(v)) {}
  TableOpenError(TableDoesNotExist v) : v_(std::move(v)) {}
  TableOpenError(TableAlreadyOpen v) : v_(std::move(v)) {}
  TableOpenError(Storage v) : v_(std::move(v)) {}
  TableOpenError(PageStoreError e) : v_(Storage{std::move(e)}) {}

  template <class V>
  bool is() const noexcept { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // A system table that cannot be opened is a damaged file, unless storage failed.
  PageStoreError into_storage_for_system_table() const;

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

// ---- TransactionCommitError ----

class TransactionCommitError {
 public:
  struct Storage {
    PageStoreError error;
  };
  using Variant = std::variant<Storage>;

  TransactionCommitError(Storage v) : v_(std::move(v)) {}
  TransactionCommitError(PageStoreError e) : v_(Storage{std::move(e)}) {}

  const PageStoreError& storage() const noexcept { return std::get<Storage>(v_).error; }
  const Variant& variant() const noexcept { return v_; }

  std::string display() const;
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace nesk

// Propagates the error of an Expected expression (whose value, if any, is dropped).
#define NESK_TRY(expr)                                                     \
  do {                                                                     \
    auto nesk_try_result_ = (expr);                                        \
    if (!nesk_try_result_) return ::nesk::unexpected(std::move(nesk_try_result_).error()); \
  } while (0)
