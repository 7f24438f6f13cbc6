// The display texts and debug renderings of the engine's error types, and the conventional
// names and system messages of the operating system's error numbers.
#include "error.h"

#include <cerrno>
#include <cstring>

namespace nesk {

namespace {

// Inherits from a set of lambdas and pulls in the call operator of each, so one object can be
// handed to std::visit and overload resolution picks the lambda for the alternative held. No
// generic fallback lambda is passed in this file, so a new variant alternative without its own
// lambda fails to compile instead of printing nothing.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braces, so callers can write Overloaded{...} although closure
// types have no name to spell.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// strerror_r comes in two flavours; either gives us the message.
[[maybe_unused]] const char* strerror_result(const char* buf, int) { return buf; }
// Chosen when strerror_r returns char*, the GNU flavour. That pointer may refer to a static string
// and leave the buffer untouched, so the returned pointer is used and the buffer ignored.
[[maybe_unused]] const char* strerror_result(char* returned, char*) { return returned; }
// Chosen when strerror_r returns int, the POSIX flavour, where the text is written to the buffer.
// The status itself is dropped; a call that wrote nothing leaves the buffer empty, which the
// caller tests for.
[[maybe_unused]] const char* strerror_result(int, const char* buf) { return buf; }

// Looks up the system's text for an error number and falls back to a numbered text when there is
// none. The text may point into the local buffer, so it is copied into a std::string before
// returning.
std::string system_message(int code) {
  // Zero-filled so that the buffer reads as an empty string if strerror_r writes nothing to it.
  char buf[256] = {0};
  // The type must stay auto: it is char* or int depending on the C library, and it selects the
  // strerror_result overload below.
  auto r = strerror_r(code, buf, sizeof buf);
  const char* text = strerror_result(r, buf);
  return text && *text ? std::string(text) : "Unknown error " + std::to_string(code);
}

}  // namespace

// Works in one pass over the input, so backslashes added by an escape are not escaped again. Other
// control bytes and non-ASCII bytes pass through unchanged. Empty input gives just the two quotes.
std::string quoted(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; each escape adds one more character, so the string may
  // still grow.
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// ---- IoError ----

std::string_view io_error_kind_name(IoErrorKind kind) noexcept {
  // There is no default case, which lets compilers that check enum switches warn when a new kind
  // has no name here.
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case IoErrorKind::FileTooLarge: return "FileTooLarge";
    case IoErrorKind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::InvalidFilename: return "InvalidFilename";
    case IoErrorKind::TooManyLinks: return "TooManyLinks";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Uncategorized: return "Uncategorized";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast.
  return "Uncategorized";
}

// UnexpectedEof and WriteZero have no errno here; they can enter an IoError through custom()
// instead.
IoErrorKind io_error_kind_of(int code) noexcept {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    // EWOULDBLOCK has no case of its own: where it equals EAGAIN, as on Linux, a second label
    // would be a duplicate and not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EDQUOT: return IoErrorKind::FilesystemQuotaExceeded;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENOSYS: return IoErrorKind::Unsupported;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EPIPE: return IoErrorKind::BrokenPipe;
    default: return IoErrorKind::Uncategorized;
  }
}

// Setting code_ is what marks the error as an operating-system one: display() and debug() choose
// their form by its presence, not by its value, so even code 0 would be shown as an OS error.
IoError IoError::from_errno(int code) {
  IoError e;
  e.code_ = code;
  e.kind_ = io_error_kind_of(code);
  e.message_ = system_message(code);
  return e;
}

// Leaves code_ empty, so the error renders in the "Custom" form even when its kind is one that an
// errno also maps to, such as OutOfMemory.
IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

IoError IoError::unexpected_eof() {
  return custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

IoError IoError::out_of_memory() {
  return custom(IoErrorKind::OutOfMemory, "memory allocation failed");
}

std::string IoError::display() const {
  if (code_) return message_ + " (os error " + std::to_string(*code_) + ")";
  return message_;
}

std::string IoError::debug() const {
  if (code_) {
    return "Os { code: " + std::to_string(*code_) + ", kind: " +
           std::string(io_error_kind_name(kind_)) + ", message: " + quoted(message_) + " }";
  }
  return "Custom { kind: " + std::string(io_error_kind_name(kind_)) +
         ", error: " + quoted(message_) + " }";
}

// ---- Location ----

std::string Location::display() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(col);
}

std::string Location::debug() const {
  return "Location { file: " + quoted(file) + ", line: " + std::to_string(line) +
         ", col: " + std::to_string(col) + " }";
}

// ---- PageStoreError ----

std::string PageStoreError::display() const {
  // std::visit needs the same return type from each lambda, here std::string. That is why lambdas
  // returning a bare literal wrap it in std::string.
  return std::visit(
      Overloaded{
          [](const Corrupted& v) { return "DB corrupted: " + v.message; },
          [](const ValueTooLarge& v) {
            return "The value (length=" + std::to_string(v.length) +
                   ") being inserted exceeds the maximum of 3GiB";
          },
          [](const Io& v) { return "I/O error: " + v.error.display(); },
          [](const PreviousIo&) {
            return std::string("Previous I/O error occurred. Please close and re-open the database.");
          },
          [](const LockPoisoned& v) { return "Poisoned internal lock: " + v.location.display(); },
      },
      v_);
}

// Renderings nest: an Io holding errno 2 gives "Io(Os { code: 2, kind: NotFound, message: ... })".
std::string PageStoreError::debug() const {
  return std::visit(
      Overloaded{
          [](const Corrupted& v) { return "Corrupted(" + quoted(v.message) + ")"; },
          [](const ValueTooLarge& v) { return "ValueTooLarge(" + std::to_string(v.length) + ")"; },
          [](const Io& v) { return "Io(" + v.error.debug() + ")"; },
          [](const PreviousIo&) { return std::string("PreviousIo"); },
          [](const LockPoisoned& v) { return "LockPoisoned(" + v.location.debug() + ")"; },
      },
      v_);
}

// ---- DatabaseOpenError ----

std::string DatabaseOpenError::display() const {
  return std::visit(
      Overloaded{
          [](const DatabaseAlreadyOpen&) {
            return std::string("Database already open: its file is locked by another handle");
          },
          [](const RepairAborted&) { return std::string("Database repair aborted"); },
          [](const UpgradeRequired& v) {
            // The supported version is literal text here, so it must be changed by hand if the
            // engine's format version moves on.
            return "Manual upgrade required: the file has format version " +
                   std::to_string(unsigned{v.version}) + ", this engine reads version 2";
          },
          [](const Storage& v) { return v.error.display(); },
      },
      v_);
}

std::string DatabaseOpenError::debug() const {
  return std::visit(
      Overloaded{
          [](const DatabaseAlreadyOpen&) { return std::string("DatabaseAlreadyOpen"); },
          [](const RepairAborted&) { return std::string("RepairAborted"); },
          [](const UpgradeRequired& v) {
            return "UpgradeRequired(" + std::to_string(unsigned{v.version}) + ")";
          },
          [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
      },
      v_);
}

// ---- TransactionBeginError ----

PageStoreError TransactionBeginError::into_storage() const {
  // get_if yields null for the other alternative, which then becomes a Corrupted error whose
  // message starts with "assertion failed: ".
  if (const auto* s = std::get_if<Storage>(&v_)) return s->error;
  return PageStoreError::assertion_failed("read transaction still in use while opening");
}

std::string TransactionBeginError::display() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return v.error.display(); },
                        [](const ReadTransactionStillInUse&) {
                          return std::string("Transaction still in use");
                        },
                    },
                    v_);
}

std::string TransactionBeginError::debug() const {
  return std::visit(Overloaded{
                        [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
                        [](const ReadTransactionStillInUse&) {
                          // The alternative carries no data, so the inner "(ReadTransaction)" is
                          // fixed text.
                          return std::string("ReadTransactionStillInUse(ReadTransaction)");
                        },
                    },
                    v_);
}

// ---- TableOpenError ----

std::string debug_type_name(const TypeName& type) {
  // Any classification other than UserDefined is shown as Internal, so a new enumerator would need
  // its own branch.
  const char* classification =
      type.classification == TypeClassification::UserDefined ? "UserDefined" : "Internal";
  return std::string("TypeName { classification: ") + classification +
         ", name: " + quoted(type.name) + " }";
}

namespace {
// A width of 8 gives "Some(8)"; no width gives "None". Shared by the display and debug texts of
// TypeDefinitionChanged.
std::string width_text(const std::optional<std::uint64_t>& width) {
  return width ? "Some(" + std::to_string(*width) + ")" : std::string("None");
}
}  // namespace

// A Storage error is returned unwrapped, so an I/O failure is not reported as corruption.
// Otherwise the display text goes into the message: a missing table t ends in "System table is
// corrupted: Table 't' does not exist".
PageStoreError TableOpenError::into_storage_for_system_table() const {
  if (const auto* s = std::get_if<Storage>(&v_)) return s->error;
  return PageStoreError::corrupted("Internal error. System table is corrupted: " + display());
}

std::string TableOpenError::display() const {
  return std::visit(
      Overloaded{
          [](const TableTypeMismatch& v) {
            // Shows the type names without their classification, so two types that differ just in
            // that look alike here; debug() tells them apart.
            return v.table + " is of type Table<" + v.key.name + ", " + v.value.name + ">";
          },
          [](const TableIsMultimap& v) { return v.table + " is a multimap table"; },
          [](const TableIsNotMultimap& v) { return v.table + " is not a multimap table"; },
          [](const TypeDefinitionChanged& v) {
            return "Current definition of " + v.name.name +
                   " does not match stored definition (width=" + width_text(v.width) +
                   ", alignment=" + std::to_string(v.alignment) + ")";
          },
          [](const TableDoesNotExist& v) { return "Table '" + v.table + "' does not exist"; },
          [](const TableAlreadyOpen& v) {
            return "Table '" + v.table + "' already opened at: " + v.location.display();
          },
          [](const Storage& v) { return v.error.display(); },
      },
      v_);
}

std::string TableOpenError::debug() const {
  return std::visit(
      Overloaded{
          [](const TableTypeMismatch& v) {
            return "TableTypeMismatch { table: " + quoted(v.table) +
                   ", key: " + debug_type_name(v.key) + ", value: " + debug_type_name(v.value) +
                   " }";
          },
          [](const TableIsMultimap& v) { return "TableIsMultimap(" + quoted(v.table) + ")"; },
          [](const TableIsNotMultimap& v) { return "TableIsNotMultimap(" + quoted(v.table) + ")"; },
          [](const TypeDefinitionChanged& v) {
            // Alignment comes before width here, the reverse of the order in display().
            return "TypeDefinitionChanged { name: " + debug_type_name(v.name) +
                   ", alignment: " + std::to_string(v.alignment) + ", width: " + width_text(v.width) +
                   " }";
          },
          [](const TableDoesNotExist& v) { return "TableDoesNotExist(" + quoted(v.table) + ")"; },
          [](const TableAlreadyOpen& v) {
            return "TableAlreadyOpen(" + quoted(v.table) + ", " + v.location.debug() + ")";
          },
          [](const Storage& v) { return "Storage(" + v.error.debug() + ")"; },
      },
      v_);
}

// ---- TransactionCommitError ----

std::string TransactionCommitError::display() const { return storage().display(); }

// With Storage as the sole alternative, no visit is needed and the prefix is fixed. Adding an
// alternative means changing this, display() and storage(), whose std::get would throw inside a
// noexcept function and end the process.
std::string TransactionCommitError::debug() const { return "Storage(" + storage().debug() + ")"; }

}  // namespace nesk
