// The engine errors' display texts and debug renderings, and the names of error numbers.
#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace nesk {
namespace {

// Builds error values directly, without opening a database, and compares the text they give with
// literal strings. Most error types here are checked through debug(), which names the variant and
// its fields, and some also through display(), which gives the sentence meant for a reader. Errors
// of the page store nest inside the open, begin, commit and table errors, where debug() wraps them
// in Storage(...). A separate table pins the names that error numbers map to. The strings are
// compared whole, so a change of punctuation, field order or escaping fails a test.
TEST(PageStoreErrorText, RenderingsAndDisplayTexts) {
  struct Case {
    PageStoreError error;
    const char* debug;
    const char* display;
  };
  // Debug text escapes quotes, newlines and backslashes inside strings, while display text passes
  // them through raw. The length 5000000000 is above 4294967295, so a 32-bit field could not carry
  // it into either text.
  const Case cases[] = {
      {PageStoreError::corrupted("bad \"page\"\n"), "Corrupted(\"bad \\\"page\\\"\\n\")",
       "DB corrupted: bad \"page\"\n"},
      {PageStoreError::ValueTooLarge{5000000000}, "ValueTooLarge(5000000000)",
       "The value (length=5000000000) being inserted exceeds the maximum of 3GiB"},
      {PageStoreError::PreviousIo{}, "PreviousIo",
       "Previous I/O error occurred. Please close and re-open the database."},
      {PageStoreError::LockPoisoned{Location{"a\\b.cpp", 12, 7}},
       "LockPoisoned(Location { file: \"a\\\\b.cpp\", line: 12, col: 7 })",
       "Poisoned internal lock: a\\b.cpp:12:7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
  }
}

// The message part is the platform's own text for ENOENT. Debug puts the number in a code field
// beside the kind, and display appends it in parentheses.
TEST(PageStoreErrorText, OsErrorRendering) {
  PageStoreError e(IoError::from_errno(ENOENT));
  EXPECT_EQ(e.debug(), "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(e.display(), "I/O error: No such file or directory (os error 2)");
  // A failed assertion has no variant of its own: it becomes Corrupted with a fixed prefix before
  // the given text.
  EXPECT_EQ(PageStoreError::assertion_failed("x").debug(), "Corrupted(\"assertion failed: x\")");
}

TEST(IoErrorKinds, ConventionalNamesOfErrorNumbers) {
  // Several numbers may share one name, as EACCES and EPERM do. EIO and the unknown 12345 both
  // fall back to Uncategorized, so an unlisted number still gets a name.
  const std::pair<int, const char*> cases[] = {
      {ENOENT, "NotFound"},         {EACCES, "PermissionDenied"},      {EPERM, "PermissionDenied"},
      {EEXIST, "AlreadyExists"},    {EAGAIN, "WouldBlock"},            {EINTR, "Interrupted"},
      {EINVAL, "InvalidInput"},     {EISDIR, "IsADirectory"},          {ENOTDIR, "NotADirectory"},
      {ENOSPC, "StorageFull"},      {EROFS, "ReadOnlyFilesystem"},     {EFBIG, "FileTooLarge"},
      {EDQUOT, "FilesystemQuotaExceeded"}, {ENOMEM, "OutOfMemory"},    {ENAMETOOLONG, "InvalidFilename"},
      {EMLINK, "TooManyLinks"},     {ENOSYS, "Unsupported"},           {ETIMEDOUT, "TimedOut"},
      {EPIPE, "BrokenPipe"},        {EIO, "Uncategorized"},            {12345, "Uncategorized"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(io_error_kind_name(io_error_kind_of(code)), name) << code;
  }
  // This error comes from no error number, so it renders as Custom with a kind and a text instead
  // of as Os with a code.
  EXPECT_EQ(IoError::unexpected_eof().debug(),
            "Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }");
}

TEST(EngineErrorText, DatabaseOpenAndTransactionErrors) {
  EXPECT_EQ(DatabaseOpenError(DatabaseOpenError::DatabaseAlreadyOpen{}).debug(), "DatabaseAlreadyOpen");
  EXPECT_EQ(DatabaseOpenError(DatabaseOpenError::RepairAborted{}).debug(), "RepairAborted");
  EXPECT_EQ(DatabaseOpenError(DatabaseOpenError::UpgradeRequired{1}).debug(), "UpgradeRequired(1)");
  // A page store error converts straight into the open error and shows up as its Storage variant.
  EXPECT_EQ(DatabaseOpenError(PageStoreError::PreviousIo{}).debug(), "Storage(PreviousIo)");
  EXPECT_EQ(TransactionBeginError(TransactionBeginError::ReadTransactionStillInUse{}).debug(),
            "ReadTransactionStillInUse(ReadTransaction)");
  EXPECT_EQ(TransactionBeginError(PageStoreError::corrupted("x")).debug(), "Storage(Corrupted(\"x\"))");
  EXPECT_EQ(TransactionCommitError(PageStoreError::PreviousIo{}).debug(), "Storage(PreviousIo)");
}

TEST(EngineErrorText, TableOpenErrors) {
  TypeName str{TypeClassification::Internal, "String"};
  // The tab in the name tells the two renderings apart: debug must show it as \t, display must
  // keep the raw character.
  TypeName user{TypeClassification::UserDefined, "u\tx"};
  struct Case {
    TableOpenError error;
    const char* debug;
    const char* display;
  };
  // A missing width reads None and a present one Some(16), in display as well as in debug. The
  // field order differs, though: debug gives alignment first, display gives width first. The last
  // row shows that Storage adds nothing to the inner display text.
  const Case cases[] = {
      {TableOpenError::TableTypeMismatch{"t", str, user},
       "TableTypeMismatch { table: \"t\", key: TypeName { classification: Internal, name: \"String\" }, "
       "value: TypeName { classification: UserDefined, name: \"u\\tx\" } }",
       "t is of type Table<String, u\tx>"},
      {TableOpenError::TableIsMultimap{"m"}, "TableIsMultimap(\"m\")", "m is a multimap table"},
      {TableOpenError::TableIsNotMultimap{"m"}, "TableIsNotMultimap(\"m\")", "m is not a multimap table"},
      {TableOpenError::TypeDefinitionChanged{str, 1, std::nullopt},
       "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"String\" }, "
       "alignment: 1, width: None }",
       "Current definition of String does not match stored definition (width=None, alignment=1)"},
      {TableOpenError::TypeDefinitionChanged{str, 8, 16},
       "TypeDefinitionChanged { name: TypeName { classification: Internal, name: \"String\" }, "
       "alignment: 8, width: Some(16) }",
       "Current definition of String does not match stored definition (width=Some(16), alignment=8)"},
      {TableOpenError::TableDoesNotExist{"store"}, "TableDoesNotExist(\"store\")",
       "Table 'store' does not exist"},
      {TableOpenError::TableAlreadyOpen{"s", Location{"f.cpp", 3, 4}},
       "TableAlreadyOpen(\"s\", Location { file: \"f.cpp\", line: 3, col: 4 })",
       "Table 's' already opened at: f.cpp:3:4"},
      {PageStoreError(PageStoreError::PreviousIo{}), "Storage(PreviousIo)",
       "Previous I/O error occurred. Please close and re-open the database."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.display(), c.display);
  }
  // For a system table, an open error such as a missing table means a corrupted database. The
  // conversion therefore yields Corrupted and embeds the display text of the original error, not
  // its debug form.
  EXPECT_EQ(TableOpenError(TableOpenError::TableDoesNotExist{"x"}).into_storage_for_system_table().debug(),
            "Corrupted(\"Internal error. System table is corrupted: Table 'x' does not exist\")");
}

}  // namespace
}  // namespace nesk
