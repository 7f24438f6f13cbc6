// Why the parser refuses an expression: the reason texts of its refusals, and Failure, the
// place and reason of one before parse_expression turns it into a Refusal.
#pragma once

#include <optional>

#include "pattern/refusal.h"

namespace tarnwell::pattern::parsing {

// Gives the parsing code one fixed text for each ground on which it turns an expression down, and
// a small record that ties such a text to a place in the expression. A parsing method hands a span
// and one of these constants to `fail` and returns its result at once, so the first problem met is
// the one reported. The text reaches the reader after "error: " in the description of the refusal,
// so rewording a constant changes that message.
inline constexpr const char* kGroupUnclosed = "unclosed group";
inline constexpr const char* kGroupUnopened = "unopened group";
inline constexpr const char* kGroupNameDuplicate = "duplicate capture group name";
inline constexpr const char* kGroupNameEmpty = "empty capture group name";
inline constexpr const char* kGroupNameInvalid = "invalid capture group character";
inline constexpr const char* kGroupNameUnexpectedEof = "unclosed capture group name";
// The number is UINT32_MAX - 1, spelled out by hand in the text.
inline constexpr const char* kCaptureLimitExceeded =
    "exceeded the maximum number of capturing groups (4294967294)";
inline constexpr const char* kClassEscapeInvalid = "invalid escape sequence found in character class";
inline constexpr const char* kClassRangeInvalid =
    "invalid character class range, the start must be <= the end";
inline constexpr const char* kClassRangeLiteral = "invalid range boundary, must be a literal";
inline constexpr const char* kClassUnclosed = "unclosed character class";
// Comes from parse_decimal for a count above UINT32_MAX: x{4294967296} gets it, x{4294967295} does
// not.
inline constexpr const char* kDecimalInvalid = "decimal literal invalid";
inline constexpr const char* kEscapeHexEmpty = "hexadecimal literal empty";
inline constexpr const char* kEscapeHexInvalid = "hexadecimal literal is not a Unicode scalar value";
inline constexpr const char* kEscapeHexInvalidDigit = "invalid hexadecimal digit";
inline constexpr const char* kEscapeUnexpectedEof =
    "incomplete escape sequence, reached end of pattern prematurely";
inline constexpr const char* kEscapeUnrecognized = "unrecognized escape sequence";
inline constexpr const char* kFlagDanglingNegation = "dangling flag negation operator";
inline constexpr const char* kFlagDuplicate = "duplicate flag";
inline constexpr const char* kFlagRepeatedNegation = "flag negation operator repeated";
inline constexpr const char* kFlagUnexpectedEof = "expected flag but got end of regex";
inline constexpr const char* kFlagUnrecognized = "unrecognized flag";
// The 250 repeats kNestLimit as plain text, so the two have to be changed together.
inline constexpr const char* kNestLimitExceeded =
    "exceed the maximum number of nested parentheses/brackets (250)";
inline constexpr const char* kRepetitionCountInvalid =
    "invalid repetition count range, the start must be <= the end";
// The lower count is mandatory: x{} and x{,5} both end here.
inline constexpr const char* kRepetitionCountDecimalEmpty =
    "repetition quantifier expects a valid decimal";
// Covers the end of the expression inside the braces as well as a stray character after a count,
// as in x{2;3}.
inline constexpr const char* kRepetitionCountUnclosed = "unclosed counted repetition";
inline constexpr const char* kRepetitionMissing = "repetition operator missing expression";
inline constexpr const char* kUnicodeClassInvalid = "invalid Unicode character class";
inline constexpr const char* kUnsupportedBackreference = "backreferences are not supported";
inline constexpr const char* kUnsupportedLookAround =
    "look-around, including look-ahead and look-behind, is not supported";
inline constexpr const char* kUnicodeNotAllowed = "Unicode not allowed here";
inline constexpr const char* kInvalidUtf8 = "pattern can match invalid UTF-8";
inline constexpr const char* kUnicodePropertyNotFound = "Unicode property not found";
inline constexpr const char* kUnicodePropertyValueNotFound = "Unicode property value not found";
inline constexpr const char* kEmptyClassNotAllowed = "empty character classes are not allowed";

struct Failure {
  SourceSpan span;
  std::optional<SourceSpan> aux;
  // Not owned: it must point to text that outlives the Failure, as the literals above do.
  const char* reason = "";
};

}  // namespace tarnwell::pattern::parsing
