// The syntax tree of an expression as the parser reads it: nodes that keep their spans and
// the flags written in them, held in one vector and linked by index, and what the tree keeps
// of a run of items already resolved (FoldedItems).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pattern/hir.h"
#include "pattern/refusal.h"

namespace tarnwell::pattern::parsing {

inline constexpr std::uint32_t kNone = UINT32_MAX;  // no node

enum class NodeKind : std::uint8_t {
  Empty,
  Flags,      // (?flags)
  Literal,    // also a class member
  Dot,
  Assertion,
  Unicode,    // \p, also a class member
  Perl,       // \d \s \w, also a class member
  Bracketed,  // [...], at top level or nested; kids[0] is its set
  Repetition,
  Group,
  Alternation,
  Concat,
  ClassEmpty,
  ClassRange,
  ClassAscii,
  ClassUnion,
  ClassOp,  // kids: lhs, rhs
  Folded,   // items or alternatives already resolved and dropped; `min` indexes their summary
};

enum class Assert : std::uint8_t { StartLine, EndLine, StartText, EndText, Word, NotWord };
enum class Perl : std::uint8_t { Digit, Space, Word };
enum class SetOp : std::uint8_t { Intersection, Difference, SymmetricDifference };
enum class UnicodeForm : std::uint8_t { OneLetter, Named, NamedValue };

// Flag indexes: i m s U u x.
enum FlagIndex : std::uint8_t { kI, kM, kS, kSwapGreed, kUnicode, kX, kFlagCount };

struct AsciiClass {
  const char* name;
  std::vector<CodePointRange> ranges;
};

// The classes written [:name:] inside brackets, in the order a ClassAscii node's `sub` indexes.
const std::vector<AsciiClass>& ascii_classes();

struct Node {
  NodeKind kind = NodeKind::Empty;
  SourceSpan span;
  char32_t c = 0;   // Literal; ClassRange start
  char32_t c2 = 0;  // ClassRange end
  std::uint8_t sub = 0;  // Assert, Perl, SetOp, UnicodeForm or ASCII class index
  bool negated = false;
  bool greedy = true;
  bool byte_escape = false;  // a literal written \xNN
  bool not_equal = false;    // \p{name!=value}
  bool has_flags = false;    // a group with (?flags:...)
  std::int8_t flags[kFlagCount] = {-1, -1, -1, -1, -1, -1};  // -1 unset, 0 off, 1 on
  std::uint32_t min = 0, max = 0;
  bool counted_max = false;  // `max` was written out, so it is a count even at UINT32_MAX
  std::uint32_t capture = 0;  // 0: not capturing
  std::string name, value;    // group name; \p name and value
  bool named = false;
  std::vector<std::uint32_t> kids;
};

// Where a run's nodes reach deep: entry (r, span) says that the first node, in reading
// order, that lies r levels below the run's place is at span. r grows along the entries.
using DepthProfile = std::vector<std::pair<std::uint32_t, SourceSpan>>;

// What the tree keeps of a run of items that it no longer holds (see Parser::finish_item):
// enough to build and check the rest in their place. (The first error found while resolving
// items is the parser's.)
struct FoldedItems {
  enum class Kind : std::uint8_t { Items, Branches, Members };
  Kind kind = Kind::Items;         // of a sequence, of an alternation, or of a class's union
  std::vector<Hir> hirs;           // the items' parts (as append_part leaves them) or branches
  CodePointSet set;                // Members: their union, merged from time to time
  std::size_t merged = 0;          // Members: the size of `set` when it was last merged
  bool closed = true;              // Members: all are closed under the case folding in force
  std::int8_t flags_after[kFlagCount] = {-1, -1, -1, -1, -1, -1};  // the flags in force after them
  bool too_big = false;  // the size limit refuses the pattern, unless this is repeated zero times
  bool passed = false;   // the sequence or alternation they belong to passed the size limit
  DepthProfile depth;
};

}  // namespace tarnwell::pattern::parsing
