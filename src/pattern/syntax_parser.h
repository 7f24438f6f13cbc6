// The parser's state: a cursor over the expression, the stacks of open groups and brackets,
// and the nodes read so far. Its member functions live in the files named after what they
// read: parser.cpp (the main loop), groups.cpp, repetitions.cpp, escapes.cpp,
// bracketed_classes.cpp, nesting_check.cpp and folded_items.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/utf8.h"
#include "pattern/reasons.h"
#include "pattern/syntax_tree.h"

namespace tarnwell::pattern::parsing {

inline constexpr char32_t kEof = 0xFFFFFFFF;  // what ch() reads past the end; never a scalar value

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
  // The node over `kids`, read at `span`: a node of kind `empty` when there are none, the
  // one kid itself, or a node of `kind` holding them.
  std::uint32_t join(NodeKind kind, NodeKind empty, SourceSpan span, std::vector<std::uint32_t> kids) {
    if (kids.empty()) return add(empty, span);
    if (kids.size() == 1) return kids[0];
    Node n;
    n.kind = kind;
    n.span = span;
    n.kids = std::move(kids);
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
  void drop_kept_parts(const std::vector<std::uint32_t>& asts);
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

}  // namespace tarnwell::pattern::parsing
