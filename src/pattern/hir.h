// The parsed form of a key pattern's expression, with every flag already applied:
// classes are explicit sets of code points (case folding, `.`, Perl and Unicode classes
// expanded), anchors and word boundaries are resolved to their exact kind, and greediness
// is final. The matchers work from this alone and never see the dialect's flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwell::pattern {

// A closed range of Unicode scalar values.
struct CodePointRange {
  char32_t lo;
  char32_t hi;
  friend bool operator==(const CodePointRange&, const CodePointRange&) = default;
};

// Sorted, non-overlapping, non-adjacent ranges; surrogates never included.
using CodePointSet = std::vector<CodePointRange>;

enum class Look : std::uint8_t {
  StartText,         // ^ without m, \A
  EndText,           // $ without m, \z
  StartLine,         // ^ with m: start of text or after LF
  EndLine,           // $ with m: end of text or before LF
  WordUnicode,       // \b
  NotWordUnicode,    // \B
  WordAscii,         // \b under (?-u)
  NotWordAscii,      // \B under (?-u)
};

inline constexpr std::uint32_t kUnbounded = UINT32_MAX;

struct Hir {
  enum class Kind : std::uint8_t {
    Empty,        // matches the empty string
    Literal,      // `literal`: one or more scalar values in a row, matched exactly
    Class,        // `set`: one scalar value from a non-empty set
    Look,         // `look`: a zero-width assertion
    Repeat,       // children[0] repeated min..max times (max may be kUnbounded)
    Capture,      // children[0] in a capturing group (`capture_index` from 1, optional `name`)
    Concat,       // children in sequence (two or more)
    Alternation,  // one of the children, leftmost preferred (two or more)
  };

  Kind kind = Kind::Empty;
  std::u32string literal;
  CodePointSet set;
  Look look = Look::StartText;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool greedy = true;
  std::uint32_t capture_index = 0;
  std::optional<std::string> name;
  std::vector<Hir> children;
};

}  // namespace tarnwell::pattern
