// Groups, alternations and flags: ( ... ), (?:...), (?P<name>...), (?flags) and
// (?flags:...), and | between alternatives; groups opened deeper than the nesting limit are
// kept as little more than where they opened.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "pattern/syntax_parser.h"
#include "pattern/unicode_tables.h"
#include "pattern/utf8_helpers.h"

namespace tarnwell::pattern::parsing {

// Group structure is built without recursion: the caller's `concat` is the sequence being read,
// and group_stack_ holds the suspended ones around it. An opening parenthesis suspends the current
// sequence, a bar moves it into an alternation entry, and a closing parenthesis or the end of
// input folds these back into nodes. At most one alternation entry sits on top of a group entry or
// at the bottom of the stack, so closing a group pops one or two entries. Past the nesting limit
// deep_groups_ takes over until it is empty again, so each method tests it first.
std::uint32_t Parser::concat_into_ast(Concat concat) {
  return join(NodeKind::Concat, NodeKind::Empty, concat.span, std::move(concat.asts));
}

std::uint32_t Parser::alternation_into_ast(Concat alt) {
  return join(NodeKind::Alternation, NodeKind::Empty, alt.span, std::move(alt.asts));
}

// In `a|b|c` the first bar creates the alternation entry with `a`, the second appends `b`, and `c`
// is added only when the group or the input ends.
void Parser::push_alternate(Concat& concat) {
  if (!deep_groups_.empty()) {  // a deep group's alternatives change none of its errors
    bump();
    forget_frame(concat);
    return;
  }
  concat.span.end = pos_;
  // Read before `concat` is moved from; the alternation's span starts where its first branch did.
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
  // Set after the bump, so the new branch starts past the bar, while the old one ended before it.
  concat = Concat{span(), {}};
  begin_frame(concat);
}

// Flags alone, as in `(?x)`, open no frame: they become an item of the current sequence, and their
// whitespace mode lasts until the enclosing group closes and restores its saved one.
bool Parser::push_group(Concat& concat) {
  const std::uint32_t g = parse_group();
  if (g == kNone) return false;
  if (nodes_[g].kind == NodeKind::Flags) {
    if (nodes_[g].flags[kX] >= 0) ignore_whitespace_ = nodes_[g].flags[kX] == 1;
    concat.asts.push_back(g);
    return true;
  }
  const bool old = ignore_whitespace_;
  // A negative flag value means the group did not mention it, so `(a)` inherits the mode while
  // `(?-x:a)` turns it off for its body.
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

// For `(a|b)` the stack holds the group, then an alternation with `a`, and `group_concat` is `b`.
// Both entries are popped, `b` joins `a`, the alternation becomes the group's child, and
// `group_concat` becomes the outer sequence with the group appended.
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
    // In `a|b)` the alternation lies at the bottom of the stack with no group under it, so the
    // parenthesis closes nothing.
    if (group_stack_.empty() || group_stack_.back().alternation) return fail(span_char(), kGroupUnopened);
    alt = std::move(top.concat);
    top = std::move(group_stack_.back());
    group_stack_.pop_back();
  }
  ignore_whitespace_ = top.ignore_whitespace;
  // The body ends before the parenthesis, the group's own span after it.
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

// With `(a|b` the alternation is folded first, then the group under it is reported; its span still
// covers just the opening parenthesis, because only pop_group extends it.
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

// Returns true so that the main loop reads on and can still report a later syntax error.
bool Parser::push_deep_group(Concat& concat, std::uint32_t group, bool now) {
  failed_ = true;
  // Taken before the resize below drops the group's node.
  const std::size_t open = nodes_[group].span.start;
  if (deep_groups_.empty()) {
    nodes_.resize(group);
    below_deep_ = std::move(concat);
  } else {
    // What the deep group sits in needs no more than its emptiness, which its closing restores.
    nodes_.resize(concat.frame_nodes);
    folded_.resize(concat.frame_folded);
  }
  // Position and outer whitespace mode share one word: position 5 with whitespace ignored is
  // stored as 11, and 11 >> 1 gives 5 back, 11 & 1 the mode.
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
  // Only the outermost deep group has a saved sequence to return to; the others go on with the
  // emptied one.
  if (deep_groups_.empty()) concat = std::move(below_deep_);
  bump();
  Node n;
  n.kind = NodeKind::Group;
  n.span = {static_cast<std::size_t>(top >> 1), pos_};
  concat.asts.push_back(add(std::move(n)));
}

// Returns a Group or Flags node and leaves the cursor at the start of the body, which push_group
// then opens; kNone means a failure was recorded.
std::uint32_t Parser::parse_group() {
  const SourceSpan open_span = span_char();
  bump();
  bump_space();
  // Tested before the names, since `?<` would otherwise accept `(?<=` and misread `=` as the start
  // of a name.
  if (bump_if(U"?=") || bump_if(U"?!") || bump_if(U"?<=") || bump_if(U"?<!")) {
    return fail_node({open_span.start, pos_}, kUnsupportedLookAround);
  }
  const SourceSpan inner_span = span();
  Node g;
  g.kind = NodeKind::Group;
  g.span = open_span;
  if (bump_if(U"?P<") || bump_if(U"?<")) {
    if (capture_index_ == UINT32_MAX - 1) return fail_node(open_span, kCaptureLimitExceeded);
    // Numbered at the opening parenthesis, so in `((a)b)` the outer group gets the lower index.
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
      // `(?)` is refused as a repetition of nothing, while `(?:a)`, equally without flags, is a
      // plain non-capturing group.
      if (flags.kids.empty()) return fail_node(inner_span, kRepetitionMissing);
      flags.kind = NodeKind::Flags;
      flags.span = {open_span.start, pos_};
      // The entries are placeholders, not node ids, and a walk over the tree would follow them.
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
  // Spans count characters but the slice of `s_` needs bytes: the name `né` is two characters and
  // three bytes long.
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
  // A duplicate leaves the first entry in place, so the error can point at both names.
  auto [it, inserted] = capture_names_.emplace(name, SourceSpan{start, end});
  if (!inserted) return fail({start, end}, kGroupNameDuplicate, it->second);
  group.named = true;
  group.name = encode_utf8(name);
  return true;
}

// Reads flags up to ':' or ')'. Items are recorded in `into.kids` (one entry per item,
// only to tell `(?)` apart) and their effect in `into.flags`.
bool Parser::parse_flags(Node& into) {
  // Set only while the minus is the latest item, which exposes `(?i-)`; `negation_at` stays set to
  // catch a second minus.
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
      // The sign does not matter: `(?i-i)` is a duplicate too.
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

}  // namespace tarnwell::pattern::parsing
