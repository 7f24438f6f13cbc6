// The dialect's parser. It works in two steps: the text becomes a syntax tree of nodes
// that keep their spans (with explicit stacks, so deep nesting cannot exhaust the call
// stack), then, once the nesting limit holds, the tree is resolved into a Hir with every
// flag applied. Errors are reported in that order: the first syntax error, then the
// nesting limit, then errors found while resolving, then the size limit. Each item of a
// sequence (and each alternative of an alternation, and each member of a class) is resolved
// as soon as it ends and leaves the tree, in the order the walk over the whole tree would
// take, so that a long pattern is held as its resolved parts, which the size limit bounds,
// instead of a node per character.
#include "pattern/parser.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "pattern/unicode_tables.h"

namespace tarnwell::pattern {
namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
constexpr char32_t kEof = 0xFFFFFFFF;  // what ch() reads past the end; never a scalar value

// ---- Reasons.
constexpr const char* kGroupUnclosed = "unclosed group";
constexpr const char* kGroupUnopened = "unopened group";
constexpr const char* kGroupNameDuplicate = "duplicate capture group name";
constexpr const char* kGroupNameEmpty = "empty capture group name";
constexpr const char* kGroupNameInvalid = "invalid capture group character";
constexpr const char* kGroupNameUnexpectedEof = "unclosed capture group name";
constexpr const char* kCaptureLimitExceeded =
    "exceeded the maximum number of capturing groups (4294967294)";
constexpr const char* kClassEscapeInvalid = "invalid escape sequence found in character class";
constexpr const char* kClassRangeInvalid =
    "invalid character class range, the start must be <= the end";
constexpr const char* kClassRangeLiteral = "invalid range boundary, must be a literal";
constexpr const char* kClassUnclosed = "unclosed character class";
constexpr const char* kDecimalInvalid = "decimal literal invalid";
constexpr const char* kEscapeHexEmpty = "hexadecimal literal empty";
constexpr const char* kEscapeHexInvalid = "hexadecimal literal is not a Unicode scalar value";
constexpr const char* kEscapeHexInvalidDigit = "invalid hexadecimal digit";
constexpr const char* kEscapeUnexpectedEof =
    "incomplete escape sequence, reached end of pattern prematurely";
constexpr const char* kEscapeUnrecognized = "unrecognized escape sequence";
constexpr const char* kFlagDanglingNegation = "dangling flag negation operator";
constexpr const char* kFlagDuplicate = "duplicate flag";
constexpr const char* kFlagRepeatedNegation = "flag negation operator repeated";
constexpr const char* kFlagUnexpectedEof = "expected flag but got end of regex";
constexpr const char* kFlagUnrecognized = "unrecognized flag";
constexpr const char* kNestLimitExceeded =
    "exceed the maximum number of nested parentheses/brackets (250)";
constexpr const char* kRepetitionCountInvalid =
    "invalid repetition count range, the start must be <= the end";
constexpr const char* kRepetitionCountDecimalEmpty =
    "repetition quantifier expects a valid decimal";
constexpr const char* kRepetitionCountUnclosed = "unclosed counted repetition";
constexpr const char* kRepetitionMissing = "repetition operator missing expression";
constexpr const char* kUnicodeClassInvalid = "invalid Unicode character class";
constexpr const char* kUnsupportedBackreference = "backreferences are not supported";
constexpr const char* kUnsupportedLookAround =
    "look-around, including look-ahead and look-behind, is not supported";
constexpr const char* kUnicodeNotAllowed = "Unicode not allowed here";
constexpr const char* kInvalidUtf8 = "pattern can match invalid UTF-8";
constexpr const char* kUnicodePropertyNotFound = "Unicode property not found";
constexpr const char* kUnicodePropertyValueNotFound = "Unicode property value not found";
constexpr const char* kEmptyClassNotAllowed = "empty character classes are not allowed";

// ---- UTF-8.

std::u32string decode_utf8(std::string_view in) {
  std::u32string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) out += next_code_point(in, i, U'\uFFFD');
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_scalar(std::uint64_t v) { return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF); }
bool is_hex(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
std::uint32_t hex_value(char32_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// ---- Syntax tree.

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

const std::vector<AsciiClass>& ascii_classes() {
  static const std::vector<AsciiClass> table = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0x00, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  return table;
}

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

struct Concat {
  SourceSpan span;
  std::vector<std::uint32_t> asts;
  // Where the sequence and its last item began, in the nodes and in the summaries of
  // folded runs. For an alternation, "item" is the alternative being read.
  std::uint32_t frame_nodes = 0;
  std::size_t frame_folded = 0;
  std::uint32_t item_nodes = 0;
  std::size_t item_folded = 0;
  std::uint32_t items = 0;  // how many items have ended
  std::uint64_t size = 0;   // the estimated size of the items kept so far
  bool over = false;        // they passed the size limit: nothing more is kept
};

struct GroupState {
  bool alternation = false;
  Concat concat;            // group: the sequence before the group; alternation: its branches
  std::uint32_t group = kNone;
  bool ignore_whitespace = false;
};

struct Union {
  SourceSpan span;
  std::vector<std::uint32_t> items;
};

struct ClassState {
  bool op = false;
  Union parent;               // open: the union the bracket belongs to
  std::uint32_t set = kNone;  // open: the Bracketed node
  std::uint32_t nodes_start = 0;  // open: where its nodes begin
  std::size_t folded_start = 0;   // open: where the summaries of its folded runs begin
  SetOp kind = SetOp::Intersection;
  std::uint32_t lhs = kNone;  // op
};

struct Failure {
  SourceSpan span;
  std::optional<SourceSpan> aux;
  const char* reason = "";
};

// What the tree keeps of a run of items that it no longer holds (see Parser::finish_item):
// enough to build and check the rest in their place. (The first error found while resolving
// items is the parser's.)
// Where a run's nodes reach deep: entry (r, span) says that the first node, in reading
// order, that lies r levels below the run's place is at span. r grows along the entries.
using DepthProfile = std::vector<std::pair<std::uint32_t, SourceSpan>>;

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

class Resolver;

class Parser {
 public:
  explicit Parser(std::string_view s);
  ~Parser();

  std::uint32_t parse();
  const Failure& failure() const { return failure_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  std::vector<FoldedItems>& folded() { return folded_; }
  // The first error found while resolving the items, which come in reading order.
  const std::optional<Failure>& resolve_failure() const { return resolve_failure_; }

 private:
  // Cursor. The text is read as UTF-8 where it stands, a byte that does not begin a
  // well-formed sequence being U+FFFD; positions count characters.
  struct Mark {
    std::size_t pos;
    std::size_t byte;
  };
  bool eof() const { return byte_ >= s_.size(); }
  char32_t ch() const { return ch_; }
  // The character at byte offset `i` (kEof at the end); `i` moves past it.
  char32_t decode_at(std::size_t& i) const {
    return i < s_.size() ? next_code_point(s_, i, U'\uFFFD') : kEof;
  }
  char32_t peek() const {
    std::size_t i = next_byte_;
    return decode_at(i);
  }
  char32_t peek_space() const;  // the next character after pos_, past white space under x
  SourceSpan span() const { return {pos_, pos_}; }
  SourceSpan span_char() const { return {pos_, eof() ? pos_ : pos_ + 1}; }
  Mark mark() const { return {pos_, byte_}; }
  void go_to(Mark m) {
    pos_ = m.pos;
    byte_ = m.byte;
    load();
  }
  void load() {
    next_byte_ = byte_;
    ch_ = decode_at(next_byte_);
  }
  bool bump() {
    if (eof()) return false;
    ++pos_;
    byte_ = next_byte_;
    load();
    return !eof();
  }
  bool bump_if(std::u32string_view prefix) {
    std::size_t i = byte_;
    for (char32_t c : prefix) {
      if (decode_at(i) != c) return false;
    }
    pos_ += prefix.size();
    byte_ = i;
    load();
    return true;
  }
  void bump_space();
  bool bump_and_bump_space() {
    if (!bump()) return false;
    bump_space();
    return !eof();
  }

  bool fail(SourceSpan span, const char* reason, std::optional<SourceSpan> aux = std::nullopt) {
    failure_ = {span, aux, reason};
    return false;
  }
  std::uint32_t fail_node(SourceSpan span, const char* reason) {
    fail(span, reason);
    return kNone;
  }

  std::uint32_t add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }
  std::uint32_t add(NodeKind kind, SourceSpan span) {
    Node n;
    n.kind = kind;
    n.span = span;
    return add(std::move(n));
  }
  std::uint32_t literal(SourceSpan span, char32_t c) {
    Node n;
    n.kind = NodeKind::Literal;
    n.span = span;
    n.c = c;
    return add(std::move(n));
  }

  std::uint32_t concat_into_ast(Concat concat);
  std::uint32_t alternation_into_ast(Concat alt);
  bool push_group(Concat& concat);
  bool pop_group(Concat& concat);
  void push_alternate(Concat& concat);
  std::uint32_t pop_group_end(Concat concat);
  std::uint32_t parse_group();
  bool parse_capture_name(Node& group);
  bool parse_flags(Node& into);
  bool parse_uncounted_repetition(Concat& concat, std::uint32_t min, std::uint32_t max);
  bool parse_counted_repetition(Concat& concat);
  bool parse_decimal(std::uint32_t& out);
  std::uint32_t parse_primitive();
  std::uint32_t parse_escape();
  std::uint32_t parse_hex();
  std::uint32_t parse_hex_digits(int digits);
  std::uint32_t parse_hex_brace();
  std::uint32_t parse_unicode_class();
  std::uint32_t parse_perl_class();

  std::uint32_t parse_set_class();
  bool parse_set_class_open(std::uint32_t& set, Union& union_);
  std::uint32_t maybe_parse_ascii_class();
  std::uint32_t parse_set_class_range();
  std::uint32_t parse_set_class_item();
  std::uint32_t union_into_item(Union u);
  std::uint32_t pop_class_op(std::uint32_t rhs);
  void push_class_op(SetOp kind, Union& union_);
  bool unclosed_class_error();
  // Adds a member whose nodes begin at `nodes_start` (see fold_member).
  void union_push(Union& u, std::uint32_t item, std::uint32_t nodes_start, std::size_t folded_start) {
    if (u.items.empty()) u.span.start = nodes_[item].span.start;
    u.span.end = nodes_[item].span.end;
    u.items.push_back(item);
    fold_member(u.items, nodes_start, folded_start);
  }
  void union_push(Union& u, std::uint32_t item) {
    union_push(u, item, item, folded_.size());  // a member of one node
  }
  void fold_member(std::vector<std::uint32_t>& items, std::uint32_t nodes_start, std::size_t folded_start);

  bool check_nesting(std::uint32_t root);
  std::optional<SourceSpan> first_too_deep(std::uint32_t root, std::size_t depth) const;
  void add_depths(std::uint32_t root, DepthProfile& into) const;

  // Items are resolved one by one as they end, so that a long pattern is not held whole
  // (see finish_item).
  void begin_frame(Concat& concat) {
    concat.frame_nodes = concat.item_nodes = static_cast<std::uint32_t>(nodes_.size());
    concat.frame_folded = concat.item_folded = folded_.size();
  }
  void begin_item(Concat& concat) {
    finish_item(concat);
    concat.item_nodes = static_cast<std::uint32_t>(nodes_.size());
    concat.item_folded = folded_.size();
  }
  void finish_item(Concat& concat);
  void finish_branch(Concat& alternation);
  void enter_group(const Node& group);
  void leave_group();
  FoldedItems& run_for(std::vector<std::uint32_t>& asts, FoldedItems::Kind kind, bool may_join);

  std::string_view s_;
  std::size_t pos_ = 0;        // in characters
  std::size_t byte_ = 0;       // where the character at pos_ begins
  std::size_t next_byte_ = 0;  // where the one after it begins
  char32_t ch_ = kEof;         // the character at pos_
  bool ignore_whitespace_ = false;
  std::uint32_t capture_index_ = 0;
  std::map<std::u32string, SourceSpan> capture_names_;
  std::vector<GroupState> group_stack_;
  std::vector<ClassState> class_stack_;
  std::vector<Node> nodes_;
  Failure failure_;
  std::vector<FoldedItems> folded_;
  std::unique_ptr<Resolver> resolver_;  // resolves the items in reading order as they end
  bool failed_ = false;  // an item failed to resolve or nests too deep: the pattern is refused
  std::optional<Failure> resolve_failure_;
  // Groups opened deeper than the nesting limit allows: the pattern is refused, by that limit
  // or by a syntax error, and nothing in them can be the node refused for its depth (an
  // ancestor of it comes first). Only what the syntax needs is kept of each: where it opened
  // and the x flag to restore. The sequence they sit in is kept aside meanwhile.
  // Each deep group as its opening position, shifted up by one, and the x flag in force
  // before it in the low bit: millions of open groups take 8 bytes each.
  std::vector<std::uint64_t> deep_groups_;
  Concat below_deep_;
  // Brackets opened deeper than the limit, likewise: each keeps the span of its opening,
  // which an unclosed class reports; the union they sit in is kept aside, and their members
  // (nodes from deep_nodes_ on) are dropped as they are read.
  std::vector<SourceSpan> deep_brackets_;
  Union below_deep_brackets_;
  std::uint32_t deep_nodes_ = 0;
  std::size_t deep_folded_ = 0;
  void forget_deep_members(Union& u) {
    nodes_.resize(deep_nodes_);
    folded_.resize(deep_folded_);
    u = Union{span(), {}};
  }
  bool push_deep_group(Concat& concat, std::uint32_t group, bool now);
  void pop_deep_group(Concat& concat);
  // Drops what a sequence inside deep groups holds: only that it is empty matters.
  void forget_frame(Concat& concat) {
    nodes_.resize(concat.frame_nodes);
    folded_.resize(concat.frame_folded);
    concat = Concat{span(), {}};
    begin_frame(concat);
  }
  mutable std::vector<std::pair<std::uint32_t, std::size_t>> depth_stack_;
};

void Parser::bump_space() {
  if (!ignore_whitespace_) return;
  while (!eof()) {
    const char32_t c = ch();
    if (is_white_space(c)) {
      bump();
    } else if (c == '#') {
      bump();
      while (!eof()) {
        const char32_t d = ch();
        bump();
        if (d == '\n') break;
      }
    } else {
      break;
    }
  }
}

char32_t Parser::peek_space() const {
  std::size_t i = next_byte_;
  for (;;) {
    const std::size_t at = i;
    const char32_t c = decode_at(i);
    if (!ignore_whitespace_ || c == kEof) return c;
    if (c == '#') {
      while (decode_at(i) != '\n' && i < s_.size()) {
      }
      if (i >= s_.size()) return kEof;
      continue;
    }
    if (!is_white_space(c)) {
      i = at;
      return decode_at(i);
    }
  }
}

std::uint32_t Parser::parse() {
  Concat concat{span(), {}};
  for (;;) {
    bump_space();
    if (eof()) break;
    switch (ch()) {
      case '(':
        begin_item(concat);
        if (!push_group(concat)) return kNone;
        break;
      case ')':
        finish_item(concat);
        if (!pop_group(concat)) return kNone;
        break;
      case '|':
        finish_item(concat);
        push_alternate(concat);
        break;
      case '[': {
        begin_item(concat);
        const std::uint32_t cls = parse_set_class();
        if (cls == kNone) return kNone;
        concat.asts.push_back(cls);
        break;
      }
      case '?':
        if (!parse_uncounted_repetition(concat, 0, 1)) return kNone;
        break;
      case '*':
        if (!parse_uncounted_repetition(concat, 0, kUnbounded)) return kNone;
        break;
      case '+':
        if (!parse_uncounted_repetition(concat, 1, kUnbounded)) return kNone;
        break;
      case '{':
        if (!parse_counted_repetition(concat)) return kNone;
        break;
      default: {
        begin_item(concat);
        const std::uint32_t p = parse_primitive();
        if (p == kNone) return kNone;
        concat.asts.push_back(p);
      }
    }
  }
  finish_item(concat);
  const std::uint32_t ast = pop_group_end(std::move(concat));
  if (ast == kNone) return kNone;
  if (!check_nesting(ast)) return kNone;
  return ast;
}

std::uint32_t Parser::concat_into_ast(Concat concat) {
  if (concat.asts.empty()) return add(NodeKind::Empty, concat.span);
  if (concat.asts.size() == 1) return concat.asts[0];
  Node n;
  n.kind = NodeKind::Concat;
  n.span = concat.span;
  n.kids = std::move(concat.asts);
  return add(std::move(n));
}

std::uint32_t Parser::alternation_into_ast(Concat alt) {
  if (alt.asts.empty()) return add(NodeKind::Empty, alt.span);
  if (alt.asts.size() == 1) return alt.asts[0];
  Node n;
  n.kind = NodeKind::Alternation;
  n.span = alt.span;
  n.kids = std::move(alt.asts);
  return add(std::move(n));
}

void Parser::push_alternate(Concat& concat) {
  if (!deep_groups_.empty()) {  // a deep group's alternatives change none of its errors
    bump();
    forget_frame(concat);
    return;
  }
  concat.span.end = pos_;
  const std::size_t start = concat.span.start;
  const std::uint32_t branch_nodes = concat.frame_nodes;
  const std::size_t branch_folded = concat.frame_folded;
  const std::uint32_t branch = concat_into_ast(std::move(concat));
  if (!group_stack_.empty() && group_stack_.back().alternation) {
    group_stack_.back().concat.asts.push_back(branch);
  } else {
    GroupState alt;
    alt.alternation = true;
    alt.concat = Concat{{start, pos_}, {branch}};
    alt.concat.item_nodes = branch_nodes;
    alt.concat.item_folded = branch_folded;
    group_stack_.push_back(std::move(alt));
  }
  finish_branch(group_stack_.back().concat);
  bump();
  concat = Concat{span(), {}};
  begin_frame(concat);
}

bool Parser::push_group(Concat& concat) {
  const std::uint32_t g = parse_group();
  if (g == kNone) return false;
  if (nodes_[g].kind == NodeKind::Flags) {
    if (nodes_[g].flags[kX] >= 0) ignore_whitespace_ = nodes_[g].flags[kX] == 1;
    concat.asts.push_back(g);
    return true;
  }
  const bool old = ignore_whitespace_;
  const bool now = nodes_[g].has_flags && nodes_[g].flags[kX] >= 0 ? nodes_[g].flags[kX] == 1 : old;
  // Each open group or alternation is a level above the new group.
  if (!deep_groups_.empty() || group_stack_.size() > kNestLimit) return push_deep_group(concat, g, now);
  GroupState state;
  state.concat = std::move(concat);
  state.group = g;
  state.ignore_whitespace = old;
  group_stack_.push_back(std::move(state));
  ignore_whitespace_ = now;
  concat = Concat{span(), {}};
  begin_frame(concat);
  enter_group(nodes_[g]);
  return true;
}

bool Parser::pop_group(Concat& group_concat) {
  if (!deep_groups_.empty()) {
    pop_deep_group(group_concat);
    return true;
  }
  if (group_stack_.empty()) return fail(span_char(), kGroupUnopened);
  GroupState top = std::move(group_stack_.back());
  group_stack_.pop_back();
  std::optional<Concat> alt;
  if (top.alternation) {
    if (group_stack_.empty() || group_stack_.back().alternation) return fail(span_char(), kGroupUnopened);
    alt = std::move(top.concat);
    top = std::move(group_stack_.back());
    group_stack_.pop_back();
  }
  ignore_whitespace_ = top.ignore_whitespace;
  group_concat.span.end = pos_;
  bump();
  nodes_[top.group].span.end = pos_;
  std::uint32_t child;
  if (alt) {
    alt->span.end = group_concat.span.end;
    alt->asts.push_back(concat_into_ast(std::move(group_concat)));
    child = alternation_into_ast(std::move(*alt));
  } else {
    child = concat_into_ast(std::move(group_concat));
  }
  nodes_[top.group].kids = {child};
  top.concat.asts.push_back(top.group);
  group_concat = std::move(top.concat);
  leave_group();
  return true;
}

std::uint32_t Parser::pop_group_end(Concat concat) {
  if (!deep_groups_.empty()) {
    const auto open = static_cast<std::size_t>(deep_groups_.back() >> 1);
    return fail_node({open, open + 1}, kGroupUnclosed);
  }
  concat.span.end = pos_;
  std::uint32_t ast;
  if (group_stack_.empty()) return concat_into_ast(std::move(concat));
  GroupState top = std::move(group_stack_.back());
  group_stack_.pop_back();
  if (!top.alternation) return fail_node(nodes_[top.group].span, kGroupUnclosed);
  top.concat.span.end = pos_;
  top.concat.asts.push_back(concat_into_ast(std::move(concat)));
  ast = alternation_into_ast(std::move(top.concat));
  if (!group_stack_.empty()) {
    const GroupState& next = group_stack_.back();
    return fail_node(next.alternation ? SourceSpan{} : nodes_[next.group].span, kGroupUnclosed);
  }
  return ast;
}

bool Parser::push_deep_group(Concat& concat, std::uint32_t group, bool now) {
  failed_ = true;
  const std::size_t open = nodes_[group].span.start;
  if (deep_groups_.empty()) {
    nodes_.resize(group);
    below_deep_ = std::move(concat);
  } else {
    // What the deep group sits in needs no more than its emptiness, which its closing restores.
    nodes_.resize(concat.frame_nodes);
    folded_.resize(concat.frame_folded);
  }
  deep_groups_.push_back((std::uint64_t{open} << 1) | (ignore_whitespace_ ? 1 : 0));
  ignore_whitespace_ = now;
  concat = Concat{span(), {}};
  begin_frame(concat);
  return true;
}

// Closes a deep group: the sequence it sits in gets an item in its place, so that a
// repetition may follow.
void Parser::pop_deep_group(Concat& concat) {
  const std::uint64_t top = deep_groups_.back();
  deep_groups_.pop_back();
  ignore_whitespace_ = (top & 1) != 0;
  forget_frame(concat);
  if (deep_groups_.empty()) concat = std::move(below_deep_);
  bump();
  Node n;
  n.kind = NodeKind::Group;
  n.span = {static_cast<std::size_t>(top >> 1), pos_};
  concat.asts.push_back(add(std::move(n)));
}

std::uint32_t Parser::parse_group() {
  const SourceSpan open_span = span_char();
  bump();
  bump_space();
  if (bump_if(U"?=") || bump_if(U"?!") || bump_if(U"?<=") || bump_if(U"?<!")) {
    return fail_node({open_span.start, pos_}, kUnsupportedLookAround);
  }
  const SourceSpan inner_span = span();
  Node g;
  g.kind = NodeKind::Group;
  g.span = open_span;
  if (bump_if(U"?P<") || bump_if(U"?<")) {
    if (capture_index_ == UINT32_MAX - 1) return fail_node(open_span, kCaptureLimitExceeded);
    g.capture = ++capture_index_;
    if (!parse_capture_name(g)) return kNone;
    return add(std::move(g));
  }
  if (bump_if(U"?")) {
    if (eof()) return fail_node(span(), kGroupUnclosed);
    Node flags;
    if (!parse_flags(flags)) return kNone;
    const char32_t end = ch();
    bump();
    if (end == ')') {
      if (flags.kids.empty()) return fail_node(inner_span, kRepetitionMissing);
      flags.kind = NodeKind::Flags;
      flags.span = {open_span.start, pos_};
      flags.kids.clear();
      return add(std::move(flags));
    }
    g.has_flags = true;
    std::copy(std::begin(flags.flags), std::end(flags.flags), std::begin(g.flags));
    return add(std::move(g));
  }
  if (capture_index_ == UINT32_MAX - 1) return fail_node(open_span, kCaptureLimitExceeded);
  g.capture = ++capture_index_;
  return add(std::move(g));
}

bool Parser::parse_capture_name(Node& group) {
  if (eof()) return fail(span(), kGroupNameUnexpectedEof);
  const std::size_t start = pos_;
  const std::size_t start_byte = byte_;
  for (;;) {
    const char32_t c = ch();
    if (c == '>') break;
    const bool first = pos_ == start;
    const bool ok = first ? (c == '_' || is_alphabetic(c))
                          : (c == '_' || c == '.' || c == '[' || c == ']' || is_alphanumeric(c));
    if (!ok) return fail(span_char(), kGroupNameInvalid);
    if (!bump()) break;
  }
  const std::size_t end = pos_;
  const std::size_t end_byte = byte_;
  if (eof()) return fail({start, end}, kGroupNameUnexpectedEof);
  bump();
  if (end == start) return fail({start, start}, kGroupNameEmpty);
  std::u32string name = decode_utf8(s_.substr(start_byte, end_byte - start_byte));
  auto [it, inserted] = capture_names_.emplace(name, SourceSpan{start, end});
  if (!inserted) return fail({start, end}, kGroupNameDuplicate, it->second);
  group.named = true;
  group.name = encode_utf8(name);
  return true;
}

// Reads flags up to ':' or ')'. Items are recorded in `into.kids` (one entry per item,
// only to tell `(?)` apart) and their effect in `into.flags`.
bool Parser::parse_flags(Node& into) {
  std::optional<SourceSpan> last_negation;
  std::optional<SourceSpan> negation_at;
  std::optional<SourceSpan> flag_at[kFlagCount];
  bool negated = false;
  while (ch() != ':' && ch() != ')') {
    if (ch() == '-') {
      last_negation = span_char();
      if (negation_at) return fail(span_char(), kFlagRepeatedNegation, negation_at);
      negation_at = span_char();
      negated = true;
    } else {
      last_negation.reset();
      int f;
      switch (ch()) {
        case 'i': f = kI; break;
        case 'm': f = kM; break;
        case 's': f = kS; break;
        case 'U': f = kSwapGreed; break;
        case 'u': f = kUnicode; break;
        case 'x': f = kX; break;
        default: return fail(span_char(), kFlagUnrecognized);
      }
      if (flag_at[f]) return fail(span_char(), kFlagDuplicate, flag_at[f]);
      flag_at[f] = span_char();
      into.flags[f] = negated ? 0 : 1;
    }
    into.kids.push_back(0);
    if (!bump()) return fail(span(), kFlagUnexpectedEof);
  }
  if (last_negation) return fail(*last_negation, kFlagDanglingNegation);
  return true;
}

bool Parser::parse_uncounted_repetition(Concat& concat, std::uint32_t min, std::uint32_t max) {
  if (concat.asts.empty()) return fail(span(), kRepetitionMissing);
  const std::uint32_t ast = concat.asts.back();
  if (nodes_[ast].kind == NodeKind::Empty || nodes_[ast].kind == NodeKind::Flags) {
    return fail(span(), kRepetitionMissing);
  }
  concat.asts.pop_back();
  bool greedy = true;
  if (bump() && ch() == '?') {
    greedy = false;
    bump();
  }
  Node r;
  r.kind = NodeKind::Repetition;
  r.span = {nodes_[ast].span.start, pos_};
  r.min = min;
  r.max = max;
  r.greedy = greedy;
  r.kids = {ast};
  concat.asts.push_back(add(std::move(r)));
  return true;
}

bool Parser::parse_counted_repetition(Concat& concat) {
  const std::size_t start = pos_;
  if (concat.asts.empty()) return fail(span(), kRepetitionMissing);
  const std::uint32_t ast = concat.asts.back();
  if (nodes_[ast].kind == NodeKind::Empty || nodes_[ast].kind == NodeKind::Flags) {
    return fail(span(), kRepetitionMissing);
  }
  concat.asts.pop_back();
  if (!bump_and_bump_space()) return fail({start, pos_}, kRepetitionCountUnclosed);
  std::uint32_t lo = 0, hi = 0;
  bool unbounded = false;
  if (!parse_decimal(lo)) return false;
  hi = lo;
  if (eof()) return fail({start, pos_}, kRepetitionCountUnclosed);
  if (ch() == ',') {
    if (!bump_and_bump_space()) return fail({start, pos_}, kRepetitionCountUnclosed);
    if (ch() != '}') {
      if (!parse_decimal(hi)) return false;
    } else {
      unbounded = true;
      hi = kUnbounded;
    }
  }
  if (eof() || ch() != '}') return fail({start, pos_}, kRepetitionCountUnclosed);
  bool greedy = true;
  if (bump_and_bump_space() && ch() == '?') {
    greedy = false;
    bump();
  }
  const SourceSpan op_span{start, pos_};
  if (!unbounded && lo > hi) return fail(op_span, kRepetitionCountInvalid);
  Node r;
  r.kind = NodeKind::Repetition;
  r.span = {nodes_[ast].span.start, pos_};
  r.min = lo;
  r.max = hi;
  r.counted_max = !unbounded;
  r.greedy = greedy;
  r.kids = {ast};
  concat.asts.push_back(add(std::move(r)));
  return true;
}

bool Parser::parse_decimal(std::uint32_t& out) {
  while (!eof() && is_white_space(ch())) bump();
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  bool digits = false, overflow = false;
  while (!eof() && ch() >= '0' && ch() <= '9') {
    digits = true;
    value = value * 10 + (ch() - '0');
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
    bump_and_bump_space();
  }
  const SourceSpan sp{start, pos_};
  while (!eof() && is_white_space(ch())) bump_and_bump_space();
  if (!digits) return fail(sp, kRepetitionCountDecimalEmpty);
  if (overflow) return fail(sp, kDecimalInvalid);
  out = static_cast<std::uint32_t>(value);
  return true;
}

std::uint32_t Parser::parse_primitive() {
  const char32_t c = ch();
  if (c == '\\') return parse_escape();
  const SourceSpan sp = span_char();
  bump();
  if (c == '.') return add(NodeKind::Dot, sp);
  if (c == '^' || c == '$') {
    Node n;
    n.kind = NodeKind::Assertion;
    n.span = sp;
    n.sub = static_cast<std::uint8_t>(c == '^' ? Assert::StartLine : Assert::EndLine);
    return add(std::move(n));
  }
  return literal(sp, c);
}

std::uint32_t Parser::parse_escape() {
  const std::size_t start = pos_;
  if (!bump()) return fail_node({start, pos_}, kEscapeUnexpectedEof);
  const char32_t c = ch();
  if (c >= '0' && c <= '9') return fail_node({start, span_char().end}, kUnsupportedBackreference);
  if (c == 'x' || c == 'u' || c == 'U') {
    const std::uint32_t lit = parse_hex();
    if (lit != kNone) nodes_[lit].span.start = start;
    return lit;
  }
  if (c == 'p' || c == 'P') {
    const std::uint32_t cls = parse_unicode_class();
    if (cls != kNone) nodes_[cls].span.start = start;
    return cls;
  }
  if (c == 'd' || c == 's' || c == 'w' || c == 'D' || c == 'S' || c == 'W') {
    const std::uint32_t cls = parse_perl_class();
    nodes_[cls].span.start = start;
    return cls;
  }
  bump();
  const SourceSpan sp{start, pos_};
  // Any other ASCII character that is not a letter or digit stands for itself.
  if (c < 0x80 && !is_ascii_alnum(c)) return literal(sp, c);
  auto assertion = [&](Assert a) {
    Node n;
    n.kind = NodeKind::Assertion;
    n.span = sp;
    n.sub = static_cast<std::uint8_t>(a);
    return add(std::move(n));
  };
  switch (c) {
    case 'a': return literal(sp, 0x07);
    case 'f': return literal(sp, 0x0C);
    case 't': return literal(sp, '\t');
    case 'n': return literal(sp, '\n');
    case 'r': return literal(sp, '\r');
    case 'v': return literal(sp, 0x0B);
    case 'A': return assertion(Assert::StartText);
    case 'z': return assertion(Assert::EndText);
    case 'b': return assertion(Assert::Word);
    case 'B': return assertion(Assert::NotWord);
    default: return fail_node(sp, kEscapeUnrecognized);
  }
}

std::uint32_t Parser::parse_hex() {
  const int digits = ch() == 'x' ? 2 : ch() == 'u' ? 4 : 8;
  if (!bump_and_bump_space()) return fail_node(span(), kEscapeUnexpectedEof);
  if (ch() == '{') return parse_hex_brace();
  return parse_hex_digits(digits);
}

std::uint32_t Parser::parse_hex_digits(int digits) {
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    if (i > 0 && !bump_and_bump_space()) return fail_node(span(), kEscapeUnexpectedEof);
    if (!is_hex(ch())) return fail_node(span_char(), kEscapeHexInvalidDigit);
    value = value * 16 + hex_value(ch());
  }
  bump_and_bump_space();
  const std::size_t end = pos_;
  if (!is_scalar(value)) return fail_node({start, end}, kEscapeHexInvalid);
  const std::uint32_t lit = literal({start, end}, static_cast<char32_t>(value));
  nodes_[lit].byte_escape = digits == 2;
  return lit;
}

std::uint32_t Parser::parse_hex_brace() {
  const std::size_t brace_pos = pos_;
  const std::size_t start = span_char().end;
  std::uint64_t value = 0;
  bool any = false, overflow = false;
  while (bump_and_bump_space() && ch() != '}') {
    if (!is_hex(ch())) return fail_node(span_char(), kEscapeHexInvalidDigit);
    any = true;
    value = value * 16 + hex_value(ch());
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
  }
  if (eof()) return fail_node({brace_pos, pos_}, kEscapeUnexpectedEof);
  const std::size_t end = pos_;
  bump_and_bump_space();
  if (!any) return fail_node({brace_pos, pos_}, kEscapeHexEmpty);
  if (overflow || !is_scalar(value)) return fail_node({start, end}, kEscapeHexInvalid);
  return literal({start, pos_}, static_cast<char32_t>(value));
}

std::uint32_t Parser::parse_unicode_class() {
  Node n;
  n.kind = NodeKind::Unicode;
  n.negated = ch() == 'P';
  if (!bump_and_bump_space()) return fail_node(span(), kEscapeUnexpectedEof);
  std::size_t start;
  if (ch() == '{') {
    start = span_char().end;
    std::u32string scratch;
    while (bump_and_bump_space() && ch() != '}') scratch += ch();
    if (eof()) return fail_node(span(), kEscapeUnexpectedEof);
    bump();
    std::size_t i;
    if ((i = scratch.find(U"!=")) != std::u32string::npos) {
      n.sub = static_cast<std::uint8_t>(UnicodeForm::NamedValue);
      n.not_equal = true;
      n.name = encode_utf8(std::u32string_view(scratch).substr(0, i));
      n.value = encode_utf8(std::u32string_view(scratch).substr(i + 2));
    } else if ((i = scratch.find(U':')) != std::u32string::npos ||
               (i = scratch.find(U'=')) != std::u32string::npos) {
      n.sub = static_cast<std::uint8_t>(UnicodeForm::NamedValue);
      n.name = encode_utf8(std::u32string_view(scratch).substr(0, i));
      n.value = encode_utf8(std::u32string_view(scratch).substr(i + 1));
    } else {
      n.sub = static_cast<std::uint8_t>(UnicodeForm::Named);
      n.name = encode_utf8(scratch);
    }
  } else {
    start = pos_;
    const char32_t c = ch();
    if (c == '\\') return fail_node(span_char(), kUnicodeClassInvalid);
    bump_and_bump_space();
    n.sub = static_cast<std::uint8_t>(UnicodeForm::OneLetter);
    n.name = encode_utf8(std::u32string(1, c));
  }
  n.span = {start, pos_};
  return add(std::move(n));
}

std::uint32_t Parser::parse_perl_class() {
  const char32_t c = ch();
  const SourceSpan sp = span_char();
  bump();
  Node n;
  n.kind = NodeKind::Perl;
  n.span = sp;
  n.negated = c == 'D' || c == 'S' || c == 'W';
  const char32_t lower = n.negated ? c + ('a' - 'A') : c;
  n.sub = static_cast<std::uint8_t>(lower == 'd' ? Perl::Digit : lower == 's' ? Perl::Space : Perl::Word);
  return add(std::move(n));
}

// ---- Bracketed classes. Under x, white space and comments are skipped inside brackets as
// outside them; only an escaped space stays a member.

std::uint32_t Parser::parse_set_class() {
  Union union_{span(), {}};
  for (;;) {
    bump_space();
    if (eof()) {
      unclosed_class_error();
      return kNone;
    }
    switch (ch()) {
      case '[': {
        if (!class_stack_.empty()) {
          const std::uint32_t ascii = maybe_parse_ascii_class();
          if (ascii != kNone) {
            union_push(union_, ascii);
            continue;
          }
        }
        if (!deep_brackets_.empty() || class_stack_.size() > kNestLimit) {
          // Each open bracket or set operation is a level above the new bracket.
          failed_ = true;
          const auto nodes_start = static_cast<std::uint32_t>(nodes_.size());
          const std::size_t folded_start = folded_.size();
          Union members;
          std::uint32_t set;
          if (!parse_set_class_open(set, members)) return kNone;
          deep_brackets_.push_back(nodes_[set].span);
          if (deep_brackets_.size() == 1) {
            below_deep_brackets_ = std::move(union_);
            deep_nodes_ = nodes_start;
            deep_folded_ = folded_start;
          }
          forget_deep_members(union_);
          break;
        }
        ClassState open;
        open.nodes_start = static_cast<std::uint32_t>(nodes_.size());
        open.folded_start = folded_.size();
        if (!parse_set_class_open(open.set, open.parent)) return kNone;
        std::swap(open.parent, union_);  // the new bracket's members go into a fresh union
        class_stack_.push_back(std::move(open));
        break;
      }
      case ']': {
        if (!deep_brackets_.empty()) {
          // Its closing leaves a member in its place.
          const std::size_t start = deep_brackets_.back().start;
          deep_brackets_.pop_back();
          bump();
          forget_deep_members(union_);
          if (deep_brackets_.empty()) union_ = std::move(below_deep_brackets_);
          Node b;
          b.kind = NodeKind::Bracketed;
          b.span = {start, pos_};
          const auto nodes_start = static_cast<std::uint32_t>(nodes_.size());
          union_push(union_, add(std::move(b)), nodes_start, folded_.size());
          break;
        }
        const std::uint32_t item = union_into_item(std::move(union_));
        const std::uint32_t prevset = pop_class_op(item);
        if (class_stack_.empty() || class_stack_.back().op) {
          unclosed_class_error();
          return kNone;
        }
        ClassState top = std::move(class_stack_.back());
        class_stack_.pop_back();
        bump();
        nodes_[top.set].span.end = pos_;
        nodes_[top.set].kids = {prevset};
        if (class_stack_.empty()) return top.set;
        union_ = std::move(top.parent);
        union_push(union_, top.set, top.nodes_start, top.folded_start);
        break;
      }
      case '&':
      case '-':
      case '~':
        if (peek() == ch()) {
          const SetOp op = ch() == '&'   ? SetOp::Intersection
                           : ch() == '-' ? SetOp::Difference
                                         : SetOp::SymmetricDifference;
          bump();
          bump();
          if (!deep_brackets_.empty()) {  // a deep bracket's operations change none of its errors
            forget_deep_members(union_);
            break;
          }
          push_class_op(op, union_);
          break;
        }
        [[fallthrough]];
      default: {
        const auto nodes_start = static_cast<std::uint32_t>(nodes_.size());
        const std::size_t folded_start = folded_.size();
        const std::uint32_t item = parse_set_class_range();
        if (item == kNone) return kNone;
        union_push(union_, item, nodes_start, folded_start);
      }
    }
  }
}

bool Parser::parse_set_class_open(std::uint32_t& set, Union& union_) {
  const std::size_t start = pos_;
  if (!bump_and_bump_space()) return fail({start, pos_}, kClassUnclosed);
  bool negated = false;
  if (ch() == '^') {
    if (!bump_and_bump_space()) return fail({start, pos_}, kClassUnclosed);
    negated = true;
  }
  union_ = Union{span(), {}};
  while (ch() == '-') {
    union_push(union_, literal(span_char(), '-'));
    if (!bump_and_bump_space()) return fail({start, start}, kClassUnclosed);
  }
  if (union_.items.empty() && ch() == ']') {
    union_push(union_, literal(span_char(), ']'));
    if (!bump_and_bump_space()) return fail({start, pos_}, kClassUnclosed);
  }
  Node b;
  b.kind = NodeKind::Bracketed;
  b.span = {start, pos_};
  b.negated = negated;
  set = add(std::move(b));
  return true;
}

std::uint32_t Parser::maybe_parse_ascii_class() {
  const std::size_t start = pos_;
  const Mark at = mark();
  auto reset = [&] {
    go_to(at);
    return kNone;
  };
  bool negated = false;
  if (!bump() || ch() != ':') return reset();
  if (!bump()) return reset();
  if (ch() == '^') {
    negated = true;
    if (!bump()) return reset();
  }
  const std::size_t name_start = byte_;
  while (ch() != ':' && bump()) {
  }
  if (eof()) return reset();
  const std::string_view name = s_.substr(name_start, byte_ - name_start);
  if (!bump_if(U":]")) return reset();
  const auto& table = ascii_classes();
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (name == table[i].name) {
      Node n;
      n.kind = NodeKind::ClassAscii;
      n.span = {start, pos_};
      n.sub = static_cast<std::uint8_t>(i);
      n.negated = negated;
      return add(std::move(n));
    }
  }
  return reset();
}

std::uint32_t Parser::parse_set_class_range() {
  const std::uint32_t prim1 = parse_set_class_item();
  if (prim1 == kNone) return kNone;
  bump_space();
  if (eof()) {
    unclosed_class_error();
    return kNone;
  }
  auto as_item = [&](std::uint32_t p) {
    const NodeKind k = nodes_[p].kind;
    if (k == NodeKind::Literal || k == NodeKind::Perl || k == NodeKind::Unicode) return p;
    return fail_node(nodes_[p].span, kClassEscapeInvalid);
  };
  if (ch() != '-' || peek_space() == ']' || peek_space() == '-') return as_item(prim1);
  if (!bump_and_bump_space()) {
    unclosed_class_error();
    return kNone;
  }
  const std::uint32_t prim2 = parse_set_class_item();
  if (prim2 == kNone) return kNone;
  const SourceSpan sp{nodes_[prim1].span.start, nodes_[prim2].span.end};
  if (nodes_[prim1].kind != NodeKind::Literal) return fail_node(nodes_[prim1].span, kClassRangeLiteral);
  if (nodes_[prim2].kind != NodeKind::Literal) return fail_node(nodes_[prim2].span, kClassRangeLiteral);
  if (nodes_[prim1].c > nodes_[prim2].c) return fail_node(sp, kClassRangeInvalid);
  Node r;
  r.kind = NodeKind::ClassRange;
  r.span = sp;
  r.c = nodes_[prim1].c;
  r.c2 = nodes_[prim2].c;
  // Keep the endpoints: outside Unicode mode each must be checked on its own.
  r.kids = {prim1, prim2};
  return add(std::move(r));
}

std::uint32_t Parser::parse_set_class_item() {
  if (ch() == '\\') return parse_escape();
  const std::uint32_t lit = literal(span_char(), ch());
  bump();
  return lit;
}

std::uint32_t Parser::union_into_item(Union u) {
  if (u.items.empty()) return add(NodeKind::ClassEmpty, u.span);
  if (u.items.size() == 1) return u.items[0];
  Node n;
  n.kind = NodeKind::ClassUnion;
  n.span = u.span;
  n.kids = std::move(u.items);
  return add(std::move(n));
}

std::uint32_t Parser::pop_class_op(std::uint32_t rhs) {
  if (class_stack_.empty() || !class_stack_.back().op) return rhs;
  const ClassState top = std::move(class_stack_.back());
  class_stack_.pop_back();
  Node n;
  n.kind = NodeKind::ClassOp;
  n.span = {nodes_[top.lhs].span.start, nodes_[rhs].span.end};
  n.sub = static_cast<std::uint8_t>(top.kind);
  n.kids = {top.lhs, rhs};
  return add(std::move(n));
}

void Parser::push_class_op(SetOp kind, Union& union_) {
  const std::uint32_t item = union_into_item(std::move(union_));
  ClassState op;
  op.op = true;
  op.kind = kind;
  op.lhs = pop_class_op(item);
  class_stack_.push_back(std::move(op));
  union_ = Union{span(), {}};
}

bool Parser::unclosed_class_error() {
  if (!deep_brackets_.empty()) return fail(deep_brackets_.back(), kClassUnclosed);
  for (auto it = class_stack_.rbegin(); it != class_stack_.rend(); ++it) {
    if (!it->op) return fail(nodes_[it->set].span, kClassUnclosed);
  }
  return fail(span(), kClassUnclosed);
}

bool counts_a_level(NodeKind k) {
  switch (k) {
    case NodeKind::Bracketed:
    case NodeKind::Repetition:
    case NodeKind::Group:
    case NodeKind::Alternation:
    case NodeKind::Concat:
    case NodeKind::ClassUnion:
    case NodeKind::ClassOp:
      return true;
    default:
      return false;
  }
}

// The first node, in reading order, that sits deeper than the limit is the one refused.
bool Parser::check_nesting(std::uint32_t root) {
  if (auto deep = first_too_deep(root, 0)) return fail(*deep, kNestLimitExceeded);
  return true;
}

// The span of the first node under `root`, in reading order, that sits deeper than the
// limit when `root` hangs at `depth`.
std::optional<SourceSpan> Parser::first_too_deep(std::uint32_t root, std::size_t depth) const {
  const Node& top = nodes_[root];
  if (top.kids.empty() && !counts_a_level(top.kind) && top.kind != NodeKind::Folded) return std::nullopt;
  auto& stack = depth_stack_;
  stack.assign(1, {root, depth});
  while (!stack.empty()) {
    auto [id, d] = stack.back();
    stack.pop_back();
    const Node& n = nodes_[id];
    if (counts_a_level(n.kind)) {
      ++d;
      if (d > kNestLimit) return n.span;
    }
    if (n.kind == NodeKind::Folded) {
      // The first of its nodes more than kNestLimit - d levels below it.
      for (const auto& [r, at] : folded_[n.min].depth) {
        if (d + r > kNestLimit) return at;
      }
      continue;
    }
    if (n.kind == NodeKind::ClassRange) continue;  // its endpoints are not nested items
    for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) stack.emplace_back(*it, d);
  }
  return std::nullopt;
}

// ---- Resolving the tree into a Hir.

struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_all = false;
  bool swap_greed = false;
  bool unicode = true;

  void apply(const Node& n) { apply(n.flags); }
  void apply(const std::int8_t (&flags)[kFlagCount]) {
    if (flags[kI] >= 0) case_insensitive = flags[kI] == 1;
    if (flags[kM] >= 0) multi_line = flags[kM] == 1;
    if (flags[kS] >= 0) dot_all = flags[kS] == 1;
    if (flags[kSwapGreed] >= 0) swap_greed = flags[kSwapGreed] == 1;
    if (flags[kUnicode] >= 0) unicode = flags[kUnicode] == 1;
  }
  // Every flag but x, as `apply` takes them.
  void save(std::int8_t (&flags)[kFlagCount]) const {
    flags[kI] = case_insensitive;
    flags[kM] = multi_line;
    flags[kS] = dot_all;
    flags[kSwapGreed] = swap_greed;
    flags[kUnicode] = unicode;
  }
};

CodePointSet ascii_case_fold(CodePointSet set) {
  CodePointSet extra;
  for (CodePointRange r : set) {
    const char32_t lo1 = std::max<char32_t>(r.lo, 'a'), hi1 = std::min<char32_t>(r.hi, 'z');
    if (lo1 <= hi1) extra.push_back({lo1 - 32, hi1 - 32});
    const char32_t lo2 = std::max<char32_t>(r.lo, 'A'), hi2 = std::min<char32_t>(r.hi, 'Z');
    if (lo2 <= hi2) extra.push_back({lo2 + 32, hi2 + 32});
  }
  return set_union(set, extra);
}

class Resolver {
 public:
  Resolver(const std::vector<Node>& nodes, std::vector<FoldedItems>& folded)
      : nodes_(nodes), folded_(folded) {}

  bool resolve(std::uint32_t id, Hir& out);
  const Failure& failure() const { return failure_; }
  bool too_big() const { return too_big_; }
  const Flags& flags() const { return flags_; }
  // For items resolved one by one as they end: a group's flags hold from its opening to its
  // closing, and the size refusal is asked of each item on its own.
  void enter_group(const Node& group) {
    saved_flags_.push_back(flags_);
    if (group.has_flags) flags_.apply(group);
  }
  void leave_group() {
    flags_ = saved_flags_.back();
    saved_flags_.pop_back();
  }
  void reset_too_big() { too_big_ = false; }
  // A member of a class's union, as the union would take it.
  bool resolve_member(std::uint32_t id, CodePointSet& out, bool& folded) {
    return class_set(id, out, folded);
  }

 private:
  bool fail(SourceSpan span, const char* reason) {
    failure_ = {span, std::nullopt, reason};
    return false;
  }
  // `folded` tells whether `out` is already closed under the case folding in force, so
  // that enclosing classes need not fold it again.
  bool class_set(std::uint32_t id, CodePointSet& out, bool& folded);
  // Closes `set` under the case folding in force, unless `folded` says it already is.
  void fold(CodePointSet& set, bool folded) const;
  bool fold_and_negate(SourceSpan span, bool negated, CodePointSet& set, bool folded = false);
  bool class_literal(const Node& lit);
  bool unicode_class(const Node& n, CodePointSet& out);
  bool perl_class(const Node& n, CodePointSet& out);

  // Whether the parts of a sequence or alternation seen so far, `size` bytes with `part`,
  // already pass the size limit. Then the tree would be refused anyway, so the caller keeps
  // no more of its parts, which bounds the memory that a long pattern of large classes
  // takes; it still resolves them, for the errors that come before the size refusal.
  bool over_size_limit(std::uint64_t& size, const Hir& part) {
    size += estimated_compiled_size(part);
    if (size <= kCompiledSizeLimit) return false;
    // A part repeated zero times costs nothing, whatever it holds.
    if (zero_repeats_ == 0) too_big_ = true;
    return true;
  }

  // Whether node `id` is a run of folded items whose sequence passed the size limit there.
  bool passed_size_limit(std::uint32_t id) const {
    return nodes_[id].kind == NodeKind::Folded && folded_[nodes_[id].min].passed;
  }

  const std::vector<Node>& nodes_;
  std::vector<FoldedItems>& folded_;  // their resolved parts are moved out when met
  // Each property's set, case-folded and negated as the key says, by the normalized form of
  // its name: large properties written many times are looked up and folded once. Only
  // names that exist are kept, so the entries are bounded by the tables, not the pattern.
  std::unordered_map<std::string, CodePointSet> properties_;
  Flags flags_;
  std::vector<Flags> saved_flags_;
  Failure failure_;
  bool too_big_ = false;
  std::uint32_t zero_repeats_ = 0;  // how many repetitions of at most zero times are open
};

void Resolver::fold(CodePointSet& set, bool folded) const {
  if (!flags_.case_insensitive || folded) return;
  if (flags_.unicode) {
    add_simple_case_folding(set);
  } else {
    set = ascii_case_fold(std::move(set));
  }
}

bool Resolver::fold_and_negate(SourceSpan span, bool negated, CodePointSet& set, bool folded) {
  fold(set, folded);
  if (!negated) return true;
  // The complement of a set closed under case folding is closed too.
  if (flags_.unicode) {
    set = set_complement(set);
    return true;
  }
  // A negated byte class takes in bytes above 0x7F, which could split a character.
  return fail(span, kInvalidUtf8);
}

// A literal inside a class outside Unicode mode must be an ASCII character.
bool Resolver::class_literal(const Node& lit) {
  if (flags_.unicode) return true;
  if (lit.byte_escape && lit.c >= 0x80) return fail(lit.span, kInvalidUtf8);
  if (lit.c >= 0x80) return fail(lit.span, kUnicodeNotAllowed);
  return true;
}

bool Resolver::unicode_class(const Node& n, CodePointSet& out) {
  if (!flags_.unicode) return fail(n.span, kUnicodeNotAllowed);
  const bool with_value = static_cast<UnicodeForm>(n.sub) == UnicodeForm::NamedValue;
  const bool negated = n.negated != n.not_equal;
  // Case folding, negation, form, then the name's length, which keeps name and value apart.
  std::string key{flags_.case_insensitive ? 'i' : '-', negated ? '^' : '-', with_value ? 'v' : 'n'};
  const std::string name = normalize_property_name(n.name);
  key += std::to_string(name.size()) + ':' + name;
  if (with_value) key += normalize_property_name(n.value);
  auto it = properties_.find(key);
  if (it == properties_.end()) {
    PropertyLookup r = with_value ? unicode_property_value(n.name, n.value) : unicode_property(n.name);
    if (r.outcome == PropertyLookup::Outcome::PropertyNotFound) return fail(n.span, kUnicodePropertyNotFound);
    if (r.outcome == PropertyLookup::Outcome::ValueNotFound) {
      return fail(n.span, kUnicodePropertyValueNotFound);
    }
    if (!fold_and_negate(n.span, negated, r.set)) return false;
    it = properties_.emplace(std::move(key), std::move(r.set)).first;
  }
  out = it->second;
  return true;
}

bool Resolver::perl_class(const Node& n, CodePointSet& out) {
  const auto kind = static_cast<Perl>(n.sub);
  if (flags_.unicode) {
    out = kind == Perl::Digit ? unicode_digit_set() : kind == Perl::Space ? unicode_space_set() : unicode_word_set();
    // Already closed under case folding.
    if (n.negated) out = set_complement(out);
    return true;
  }
  if (n.negated) return fail(n.span, kInvalidUtf8);
  if (kind == Perl::Digit) {
    out = {{'0', '9'}};
  } else if (kind == Perl::Space) {
    out = {{'\t', '\r'}, {' ', ' '}};
  } else {
    out = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  }
  return true;
}

bool Resolver::class_set(std::uint32_t id, CodePointSet& out, bool& folded) {
  const Node& n = nodes_[id];
  out.clear();
  folded = true;
  switch (n.kind) {
    case NodeKind::ClassEmpty:
      return true;
    case NodeKind::Folded: {  // members already resolved in this order
      FoldedItems& f = folded_[n.min];
      canonicalize(f.set);
      out = std::move(f.set);
      folded = f.closed;
      return true;
    }
    case NodeKind::Literal:
      folded = false;
      if (!class_literal(n)) return false;
      out = {{n.c, n.c}};
      canonicalize(out);
      return true;
    case NodeKind::ClassRange:
      folded = false;
      if (!class_literal(nodes_[n.kids[0]]) || !class_literal(nodes_[n.kids[1]])) return false;
      out = {{n.c, n.c2}};
      canonicalize(out);
      return true;
    case NodeKind::ClassAscii: {
      const auto& ranges = ascii_classes()[n.sub].ranges;
      out.assign(ranges.begin(), ranges.end());
      return fold_and_negate(n.span, n.negated, out);
    }
    case NodeKind::Unicode:
      return unicode_class(n, out);
    case NodeKind::Perl:
      return perl_class(n, out);
    case NodeKind::Bracketed: {
      bool inner_folded;
      if (!class_set(n.kids[0], out, inner_folded)) return false;
      return fold_and_negate(n.span, n.negated, out, inner_folded);
    }
    case NodeKind::ClassUnion: {
      CodePointSet item;
      std::size_t merged = 0;  // the size of `out` when it was last canonical
      for (std::uint32_t k : n.kids) {
        bool item_folded;
        if (!class_set(k, item, item_folded)) return false;
        folded = folded && item_folded;
        out.insert(out.end(), item.begin(), item.end());
        // Members such as \w are large: merge as they come, or a long union of them
        // would hold every copy at once.
        if (out.size() > 2 * merged + 4096) {
          canonicalize(out);
          merged = out.size();
        }
      }
      canonicalize(out);
      return true;
    }
    case NodeKind::ClassOp: {
      CodePointSet lhs, rhs;
      bool lhs_folded, rhs_folded;
      if (!class_set(n.kids[0], lhs, lhs_folded) || !class_set(n.kids[1], rhs, rhs_folded)) {
        return false;
      }
      // Once both sides are closed under case folding, so is every result.
      fold(lhs, lhs_folded);
      fold(rhs, rhs_folded);
      switch (static_cast<SetOp>(n.sub)) {
        case SetOp::Intersection: out = set_intersection(lhs, rhs); break;
        case SetOp::Difference: out = set_difference(lhs, rhs); break;
        case SetOp::SymmetricDifference: out = set_symmetric_difference(lhs, rhs); break;
      }
      return true;
    }
    default:
      return fail(n.span, kClassEscapeInvalid);
  }
}

// Appends `h` to the parts of a sequence: nothing for an empty part, the parts of a
// sequence one by one, and a literal joined to a literal before it.
void append_part(std::vector<Hir>& items, Hir h) {
  if (h.kind == Hir::Kind::Empty) return;
  if (h.kind == Hir::Kind::Concat) {
    // Its parts are already as append_part leaves them; the first sequence is taken whole.
    if (items.empty()) {
      items = std::move(h.children);
      return;
    }
    for (Hir& p : h.children) append_part(items, std::move(p));
    return;
  }
  if (h.kind == Hir::Kind::Literal && !items.empty() && items.back().kind == Hir::Kind::Literal) {
    items.back().literal += h.literal;
  } else {
    items.push_back(std::move(h));
  }
}

// The sequence of `items` (parts as append_part leaves them): empty, the one part, or a Concat.
Hir sequence(std::vector<Hir> items) {
  if (items.empty()) return Hir{};
  if (items.size() == 1) return std::move(items[0]);
  Hir h;
  h.kind = Hir::Kind::Concat;
  h.children = std::move(items);
  return h;
}

Hir class_hir(CodePointSet set) {
  Hir h;
  h.kind = Hir::Kind::Class;
  h.set = std::move(set);
  return h;
}

Hir look_hir(Look look) {
  Hir h;
  h.kind = Hir::Kind::Look;
  h.look = look;
  return h;
}

bool Resolver::resolve(std::uint32_t id, Hir& out) {
  const Node& n = nodes_[id];
  out = Hir{};
  switch (n.kind) {
    case NodeKind::Empty:
      return true;
    case NodeKind::Flags:
      flags_.apply(n);
      return true;
    case NodeKind::Folded: {
      // Items or alternatives already resolved in this order: what they changed or passed,
      // and the parts kept of them.
      FoldedItems& f = folded_[n.min];
      flags_.apply(f.flags_after);
      if (f.too_big && zero_repeats_ == 0) too_big_ = true;
      if (f.kind == FoldedItems::Kind::Items) {
        out = sequence(std::move(f.hirs));
      } else if (f.hirs.size() == 1) {
        out = std::move(f.hirs[0]);
      } else if (!f.hirs.empty()) {
        out.kind = Hir::Kind::Alternation;
        out.children = std::move(f.hirs);
      }
      return true;
    }
    case NodeKind::Literal: {
      const char32_t c = n.c;
      if (!flags_.unicode && n.byte_escape && c >= 0x80) return fail(n.span, kInvalidUtf8);
      if (flags_.case_insensitive) {
        if (flags_.unicode) {
          if (has_simple_case_folding(c)) {
            CodePointSet set{{c, c}};
            add_simple_case_folding(set);
            out = class_hir(std::move(set));
            return true;
          }
        } else {
          if (c >= 0x80) return fail(n.span, kUnicodeNotAllowed);
          if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out = class_hir(ascii_case_fold({{c, c}}));
            return true;
          }
        }
      }
      out.kind = Hir::Kind::Literal;
      out.literal = std::u32string(1, c);
      return true;
    }
    case NodeKind::Dot:
      if (!flags_.unicode) return fail(n.span, kInvalidUtf8);
      out = class_hir(flags_.dot_all ? set_complement({}) : set_complement({{'\n', '\n'}}));
      return true;
    case NodeKind::Assertion:
      switch (static_cast<Assert>(n.sub)) {
        case Assert::StartLine: out = look_hir(flags_.multi_line ? Look::StartLine : Look::StartText); break;
        case Assert::EndLine: out = look_hir(flags_.multi_line ? Look::EndLine : Look::EndText); break;
        case Assert::StartText: out = look_hir(Look::StartText); break;
        case Assert::EndText: out = look_hir(Look::EndText); break;
        case Assert::Word: out = look_hir(flags_.unicode ? Look::WordUnicode : Look::WordAscii); break;
        case Assert::NotWord:
          // Outside Unicode mode \B could match inside a character's encoding.
          if (!flags_.unicode) return fail(n.span, kInvalidUtf8);
          out = look_hir(Look::NotWordUnicode);
          break;
      }
      return true;
    case NodeKind::Unicode:
    case NodeKind::Perl:
    case NodeKind::Bracketed: {
      CodePointSet set;
      bool folded;
      if (n.kind == NodeKind::Unicode ? !unicode_class(n, set)
          : n.kind == NodeKind::Perl  ? !perl_class(n, set)
                                      : !class_set(id, set, folded)) {
        return false;
      }
      if (set.empty()) return fail(n.span, kEmptyClassNotAllowed);
      out = class_hir(std::move(set));
      return true;
    }
    case NodeKind::Repetition: {
      Hir child;
      if (n.max == 0) ++zero_repeats_;
      const bool ok = resolve(n.kids[0], child);
      if (n.max == 0) --zero_repeats_;
      if (!ok) return false;
      // The tree cannot tell a written maximum of UINT32_MAX from no maximum; such a
      // count is far beyond the size limit anyway.
      if (n.counted_max && n.max == kUnbounded) too_big_ = true;
      out.kind = Hir::Kind::Repeat;
      out.min = n.min;
      out.max = n.max;
      out.greedy = flags_.swap_greed ? !n.greedy : n.greedy;
      out.children.push_back(std::move(child));
      return true;
    }
    case NodeKind::Group: {
      const Flags saved = flags_;
      if (n.has_flags) flags_.apply(n);
      Hir child;
      const bool ok = resolve(n.kids[0], child);
      flags_ = saved;
      if (!ok) return false;
      if (n.capture == 0) {
        out = std::move(child);
        return true;
      }
      out.kind = Hir::Kind::Capture;
      out.capture_index = n.capture;
      if (n.named) out.name = n.name;
      out.children.push_back(std::move(child));
      return true;
    }
    case NodeKind::Concat: {
      std::vector<Hir> items;
      std::uint64_t size = 0;
      bool dropped = false;
      for (std::uint32_t k : n.kids) {
        Hir h;
        if (!resolve(k, h)) return false;
        if (passed_size_limit(k)) {  // already measured as it was folded
          dropped = true;
          items.clear();
        }
        if (dropped || h.kind == Hir::Kind::Empty) continue;
        if (over_size_limit(size, h)) {
          dropped = true;
          items.clear();
          continue;
        }
        append_part(items, std::move(h));
      }
      out = sequence(std::move(items));
      return true;
    }
    case NodeKind::Alternation: {
      out.kind = Hir::Kind::Alternation;
      std::uint64_t size = 0;
      bool dropped = false;
      for (std::uint32_t k : n.kids) {
        Hir h;
        if (!resolve(k, h)) return false;
        if (!dropped && passed_size_limit(k)) {  // already measured as it was folded
          dropped = true;
          out.children.clear();
          out.children.emplace_back();
        }
        if (dropped) continue;
        if (over_size_limit(size, h)) {
          dropped = true;
          out.children.clear();
          out.children.emplace_back();  // an alternation keeps a branch
          continue;
        }
        if (h.kind == Hir::Kind::Alternation) {
          for (Hir& c : h.children) out.children.push_back(std::move(c));
        } else {
          out.children.push_back(std::move(h));
        }
      }
      return true;
    }
    default:
      return fail(n.span, kClassEscapeInvalid);
  }
}

// ---- Size estimate: bytes of an automaton with a state per encoded byte of a literal,
// a few per class range, and a copy of the repeated part for every counted repetition.

constexpr std::uint64_t kStateBytes = 16;
constexpr std::uint64_t kCap = kCompiledSizeLimit + 1;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return std::min(kCap, a + b); }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  if (a >= kCap || b >= kCap || a > kCap / b) return kCap;
  return std::min(kCap, a * b);
}

std::uint64_t utf8_len(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::uint64_t class_cost(const CodePointSet& set) {
  std::uint64_t cost = kStateBytes;
  static constexpr char32_t kBounds[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  for (CodePointRange r : set) {
    // Each part of the range with one encoded length needs about one transition per byte.
    char32_t lo = r.lo;
    for (char32_t bound : kBounds) {
      if (lo > r.hi) break;
      if (lo > bound) continue;
      const char32_t hi = std::min(r.hi, bound);
      cost = sat_add(cost, 8 * utf8_len(lo));
      lo = hi + 1;
    }
  }
  return cost;
}

// ---- Items resolved as they end.

Parser::Parser(std::string_view s) : s_(s), resolver_(std::make_unique<Resolver>(nodes_, folded_)) {
  load();
}
Parser::~Parser() = default;

void Parser::enter_group(const Node& group) { resolver_->enter_group(group); }
void Parser::leave_group() { resolver_->leave_group(); }

// Adds to `into` where the nodes under `root` reach deep, measured from root's place, for
// the depths beyond those it already holds. Runs already folded below `root` count with
// their own profiles.
void Parser::add_depths(std::uint32_t root, DepthProfile& into) const {
  const auto reach = [&into](std::uint32_t r, SourceSpan at) {
    if (r <= kNestLimit + 1 && (into.empty() || r > into.back().first)) into.emplace_back(r, at);
  };
  auto& stack = depth_stack_;
  stack.assign(1, {root, 0});
  while (!stack.empty()) {
    auto [id, d] = stack.back();
    stack.pop_back();
    const Node& n = nodes_[id];
    if (counts_a_level(n.kind)) reach(static_cast<std::uint32_t>(++d), n.span);
    if (n.kind == NodeKind::Folded) {
      for (const auto& [r, at] : folded_[n.min].depth) reach(static_cast<std::uint32_t>(d + r), at);
      continue;
    }
    if (n.kind == NodeKind::ClassRange) continue;
    if (d > kNestLimit) continue;  // deeper nodes add nothing: this one is already too deep
    for (auto it = n.kids.rbegin(); it != n.kids.rend(); ++it) stack.emplace_back(*it, d);
  }
}

// The run that the last entry of `asts` joins: the Folded node at its end when `may_join`
// allows, else a new one. A sequence of two or more entries keeps two or more, so that its
// shape, and the depth of what it holds, stays the same.
FoldedItems& Parser::run_for(std::vector<std::uint32_t>& asts, FoldedItems::Kind kind, bool may_join) {
  if (!may_join || asts.empty() || nodes_[asts.back()].kind != NodeKind::Folded ||
      folded_[nodes_[asts.back()].min].kind != kind) {
    Node n;
    n.kind = NodeKind::Folded;
    n.min = static_cast<std::uint32_t>(folded_.size());
    folded_.emplace_back().kind = kind;
    asts.push_back(add(std::move(n)));
  }
  return folded_[nodes_[asts.back()].min];
}

// An item has ended: no repetition can follow it any more. It is resolved now, in the order
// the final walk would resolve it, with the flags in force; its nodes are dropped and its
// parts join the run of folded items before it, whose Folded node keeps what the later steps
// need. Parts stop being kept once the sequence passes the size limit (the pattern is then
// refused, unless the sequence is repeated zero times and means nothing) or once an item
// fails (the pattern is refused whatever follows); the rest is still resolved in order, for
// the errors that come before the size refusal. A tree then holds at most what the size
// limit allows, however long the pattern is.
void Parser::finish_item(Concat& concat) {
  if (concat.asts.empty()) return;
  const std::uint32_t id = concat.asts.back();
  if (nodes_[id].kind == NodeKind::Folded) return;
  DepthProfile depth;
  add_depths(id, depth);
  // Too deep wherever it hangs: the nesting limit refuses the pattern, and resolving such
  // depth is what the limit keeps from happening.
  if (!depth.empty() && depth.back().first > kNestLimit) failed_ = true;
  Hir hir;
  bool too_big = false;
  if (!failed_) {
    resolver_->reset_too_big();
    if (!resolver_->resolve(id, hir)) {
      resolve_failure_ = resolver_->failure();
      failed_ = true;
    } else if (too_big = resolver_->too_big(); !concat.over && hir.kind != Hir::Kind::Empty) {
      concat.size += estimated_compiled_size(hir);
    }
  }
  // As the final walk drops every part of a sequence that passes the limit; one item alone
  // is no sequence.
  if (++concat.items >= 2 && !concat.over && concat.size > kCompiledSizeLimit) {
    concat.over = true;
    for (std::uint32_t k : concat.asts) {
      if (nodes_[k].kind == NodeKind::Folded) folded_[nodes_[k].min].hirs.clear();
    }
  }
  const bool keep = !failed_ && !concat.over;
  nodes_.resize(concat.item_nodes);
  folded_.resize(concat.item_folded);
  concat.asts.pop_back();
  FoldedItems& f = run_for(concat.asts, FoldedItems::Kind::Items, concat.asts.size() >= 2);
  if (keep) append_part(f.hirs, std::move(hir));
  resolver_->flags().save(f.flags_after);
  f.too_big = f.too_big || too_big || concat.over;
  f.passed = f.passed || concat.over;
  for (const auto& entry : depth) {
    if (f.depth.empty() || entry.first > f.depth.back().first) f.depth.push_back(entry);
  }
}

// An alternative of an alternation has ended, its items already folded. It is folded in
// turn into a run of alternatives, so that an alternation of many alternatives is not held
// whole either. Its items' parts become one alternative; `alternation.size` counts them
// with what an alternation adds for each.
void Parser::finish_branch(Concat& alternation) {
  const std::uint32_t branch = alternation.asts.back();
  DepthProfile depth;
  add_depths(branch, depth);
  std::vector<Hir> parts;
  bool too_big = false;
  // The alternative's items sit in the runs made since it began.
  for (std::size_t i = alternation.item_folded; i < folded_.size(); ++i) {
    FoldedItems& f = folded_[i];
    if (f.kind != FoldedItems::Kind::Items) continue;
    for (Hir& h : f.hirs) append_part(parts, std::move(h));
    too_big = too_big || f.too_big;
  }
  Hir alternative = sequence(std::move(parts));
  if (!failed_ && !alternation.over) {
    // Measured as the final walk measures an alternation's alternatives.
    alternation.size += estimated_compiled_size(alternative);
    if (alternation.size > kCompiledSizeLimit) {
      alternation.over = true;
      for (std::uint32_t k : alternation.asts) {
        if (nodes_[k].kind == NodeKind::Folded) folded_[nodes_[k].min].hirs.clear();
      }
    }
  }
  const bool keep = !failed_ && !alternation.over;
  nodes_.resize(alternation.item_nodes);
  folded_.resize(alternation.item_folded);
  alternation.asts.pop_back();
  // The alternation gets its last alternative later, so it keeps two or more whatever this
  // one joins.
  FoldedItems& f = run_for(alternation.asts, FoldedItems::Kind::Branches, true);
  if (keep) {
    // As the alternation does with its alternatives, one that is an alternation itself
    // gives its own.
    if (alternative.kind == Hir::Kind::Alternation) {
      for (Hir& c : alternative.children) f.hirs.push_back(std::move(c));
    } else {
      f.hirs.push_back(std::move(alternative));
    }
  }
  resolver_->flags().save(f.flags_after);
  f.too_big = f.too_big || too_big || alternation.over;
  f.passed = f.passed || alternation.over;
  for (const auto& entry : depth) {
    if (f.depth.empty() || entry.first > f.depth.back().first) f.depth.push_back(entry);
  }
  alternation.item_nodes = static_cast<std::uint32_t>(nodes_.size());
  alternation.item_folded = folded_.size();
}

// A member of a class's union has ended (the last of `items`). It is resolved now, with the
// flags in force, and its set joins the run of folded members before it, so that a class of
// many members is not held whole either.
void Parser::fold_member(std::vector<std::uint32_t>& items, std::uint32_t nodes_start,
                         std::size_t folded_start) {
  const std::uint32_t id = items.back();
  const SourceSpan span = nodes_[id].span;
  DepthProfile depth;
  add_depths(id, depth);
  if (!depth.empty() && depth.back().first > kNestLimit) failed_ = true;
  CodePointSet set;
  bool closed = true;
  if (!failed_ && !resolver_->resolve_member(id, set, closed)) {
    resolve_failure_ = resolver_->failure();
    failed_ = true;
  }
  nodes_.resize(nodes_start);
  folded_.resize(folded_start);
  items.pop_back();
  const bool joins = items.size() >= 2 && nodes_[items.back()].kind == NodeKind::Folded &&
                     folded_[nodes_[items.back()].min].kind == FoldedItems::Kind::Members;
  FoldedItems& f = run_for(items, FoldedItems::Kind::Members, items.size() >= 2);
  Node& run = nodes_[items.back()];
  run.span = joins ? SourceSpan{run.span.start, span.end} : span;
  if (!failed_) {
    f.set.insert(f.set.end(), set.begin(), set.end());
    f.closed = f.closed && closed;
    // Members such as \w are large: merge as they come.
    if (f.set.size() > 2 * f.merged + 4096) {
      canonicalize(f.set);
      f.merged = f.set.size();
    }
  }
  for (const auto& entry : depth) {
    if (f.depth.empty() || entry.first > f.depth.back().first) f.depth.push_back(entry);
  }
}

}  // namespace

std::uint64_t estimated_compiled_size(const Hir& hir) {
  switch (hir.kind) {
    case Hir::Kind::Empty:
    case Hir::Kind::Look:
      return kStateBytes;
    case Hir::Kind::Literal: {
      std::uint64_t bytes = 0;
      for (char32_t c : hir.literal) bytes += utf8_len(c);
      return sat_mul(bytes, kStateBytes);
    }
    case Hir::Kind::Class:
      return class_cost(hir.set);
    case Hir::Kind::Repeat: {
      const std::uint64_t child = hir.children.empty() ? kStateBytes : estimated_compiled_size(hir.children[0]);
      if (hir.max == kUnbounded) {
        return sat_add(sat_mul(child, std::max<std::uint64_t>(hir.min, 1)), kStateBytes);
      }
      const std::uint64_t optional = hir.max - hir.min;
      return std::max(kStateBytes, sat_add(sat_mul(child, hir.max), sat_mul(optional, kStateBytes)));
    }
    case Hir::Kind::Capture:
      return sat_add(hir.children.empty() ? 0 : estimated_compiled_size(hir.children[0]), 2 * kStateBytes);
    case Hir::Kind::Concat:
    case Hir::Kind::Alternation: {
      std::uint64_t total = 0;
      for (const Hir& c : hir.children) {
        total = sat_add(total, estimated_compiled_size(c));
        if (hir.kind == Hir::Kind::Alternation) total = sat_add(total, kStateBytes);
        if (total >= kCap) break;
      }
      return total;
    }
  }
  return kCap;
}

nesk::Expected<Hir, Refusal> parse_expression(std::string_view expression) {
  // The expression as parsed: valid UTF-8, each byte that is not read as U+FFFD.
  const auto as_parsed = [&] {
    std::string out;
    out.reserve(expression.size());
    for (std::size_t i = 0; i < expression.size();) append_utf8(out, next_code_point(expression, i, U'\uFFFD'));
    return out;
  };
  auto refuse = [&](const Failure& f) {
    Refusal r;
    r.kind = Refusal::Kind::Syntax;
    r.expression = as_parsed();
    r.span = f.span;
    r.aux = f.aux;
    r.reason = f.reason;
    return nesk::unexpected(std::move(r));
  };
  Parser parser(expression);
  const std::uint32_t root = parser.parse();
  if (root == kNone) return refuse(parser.failure());
  if (parser.resolve_failure()) return refuse(*parser.resolve_failure());
  Resolver resolver(parser.nodes(), parser.folded());
  Hir hir;
  if (!resolver.resolve(root, hir)) return refuse(resolver.failure());
  if (resolver.too_big() || estimated_compiled_size(hir) > kCompiledSizeLimit) {
    Refusal r;
    r.kind = Refusal::Kind::CompiledTooBig;
    r.expression = as_parsed();
    return nesk::unexpected(std::move(r));
  }
  return hir;
}

}  // namespace tarnwell::pattern
