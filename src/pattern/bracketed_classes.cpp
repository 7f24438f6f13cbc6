// Bracketed classes: [...] with ranges, [:name:] ASCII classes, nested brackets and the set
// operations && -- ~~. Under x, white space and comments are skipped inside brackets as
// outside them; only an escaped space stays a member.
#include <utility>

#include "pattern/syntax_parser.h"

namespace tarnwell::pattern::parsing {

// Reads one class from its '[' to the matching ']' in a single loop, with nesting kept on
// class_stack_ and not in recursive calls. An opening bracket saves the enclosing union there, and
// a set operation saves its left operand; a ']' joins the current union with any pending
// operation, hangs the result under the bracket's node and takes up the saved union again. The
// parser must stand on the outer '[' at the start. Past the nesting limit failed_ is set and
// brackets are followed only as spans in deep_brackets_, so later syntax errors are still found.
// kNone means that an error stopped the parse.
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
        // The outermost '[' is never tried as an ASCII class: [:alpha:] on its own is a bracket
        // whose members are ':' and letters, while [[:alpha:]] holds the named class.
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
          // Only the first bracket past the limit saves the union and the marks, since deeper ones
          // hang inside it. The union comes back when deep_brackets_ is empty again.
          if (deep_brackets_.size() == 1) {
            below_deep_brackets_ = std::move(union_);
            deep_nodes_ = nodes_start;
            deep_folded_ = folded_start;
          }
          forget_deep_members(union_);
          break;
        }
        ClassState open;
        // Both marks are taken before the bracket adds its node, so that union_push, on closing,
        // gets the start of everything the bracket added.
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
          // A Bracketed node without kids stands for the whole deep bracket, whose members are
          // already forgotten.
          Node b;
          b.kind = NodeKind::Bracketed;
          b.span = {start, pos_};
          const auto nodes_start = static_cast<std::uint32_t>(nodes_.size());
          union_push(union_, add(std::move(b)), nodes_start, folded_.size());
          break;
        }
        // The last union is the right operand of a pending operation, if there is one. In [a&&b]
        // the item is b, and pop_class_op makes it a&&b. One pop is enough to reach the bracket,
        // because push_class_op folds a pending operation before it pushes the next.
        const std::uint32_t item = union_into_item(std::move(union_));
        const std::uint32_t prevset = pop_class_op(item);
        if (class_stack_.empty() || class_stack_.back().op) {
          unclosed_class_error();
          return kNone;
        }
        ClassState top = std::move(class_stack_.back());
        class_stack_.pop_back();
        bump();
        // Until now the span covered only the opening. Its end is set after the bump, so that it
        // takes in the ']'.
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
        // Only a doubled character is an operation. A single one falls through as an ordinary
        // member, so [a&b] has three members.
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

// Reads '[', an optional '^' and the leading characters that are literal only in this place, then
// adds the bracket's node. The parser is left on the first character after them; a pattern that
// ends before that is refused as unclosed.
bool Parser::parse_set_class_open(std::uint32_t& set, Union& union_) {
  const std::size_t start = pos_;
  if (!bump_and_bump_space()) return fail({start, pos_}, kClassUnclosed);
  bool negated = false;
  if (ch() == '^') {
    if (!bump_and_bump_space()) return fail({start, pos_}, kClassUnclosed);
    negated = true;
  }
  union_ = Union{span(), {}};
  // Leading hyphens are taken here, before the main loop could see a doubled one as a difference:
  // [--a] holds two hyphens and an a.
  while (ch() == '-') {
    union_push(union_, literal(span_char(), '-'));
    if (!bump_and_bump_space()) return fail({start, start}, kClassUnclosed);
  }
  // A ']' is a member only when nothing precedes it: []a] holds ']' and 'a', but in [-] it closes
  // the class.
  if (union_.items.empty() && ch() == ']') {
    union_push(union_, literal(span_char(), ']'));
    if (!bump_and_bump_space()) return fail({start, pos_}, kClassUnclosed);
  }
  Node b;
  b.kind = NodeKind::Bracketed;
  // The span covers just the opening for now, which is what unclosed_class_error reports: for [^ab
  // at the start of a pattern, 0 to 2. The kids and the real end are set when the bracket closes.
  b.span = {start, pos_};
  b.negated = negated;
  set = add(std::move(b));
  return true;
}

// A trial read: on any mismatch it goes back to the '[' and returns kNone without recording an
// error, and the caller then reads a nested bracket. So [[:foo:]] is a bracket within a bracket,
// not an unknown name.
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
      // The kind is kept as the index in ascii_classes(), so the order of that table gives the
      // number its meaning.
      n.sub = static_cast<std::uint8_t>(i);
      n.negated = negated;
      return add(std::move(n));
    }
  }
  return reset();
}

// Reads one item and, if a hyphen joins it to another, the range of both. A hyphen before ']' is
// left as a member, as in [a-], and one before another hyphen is left for the difference operator,
// as in [a--b].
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
    // parse_escape can also return an assertion such as \A, which matches no character and so
    // cannot be a member.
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
  // Equal endpoints pass, so a-a is a range of one character; z-a is refused, as 122 > 97.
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

// Any character but a backslash stands for itself here, even a '[' that ends a range, as in [+-[].
// The literal is built before the bump because its span and value come from the current character.
std::uint32_t Parser::parse_set_class_item() {
  if (ch() == '\\') return parse_escape();
  const std::uint32_t lit = literal(span_char(), ch());
  bump();
  return lit;
}

// The union may be empty, as after the operator in [a&&]; ClassEmpty is the kind given for that
// case.
std::uint32_t Parser::union_into_item(Union u) {
  return join(NodeKind::ClassUnion, NodeKind::ClassEmpty, u.span, std::move(u.items));
}

// Returns `rhs` untouched when a bracket is on top of the stack, or nothing is; otherwise takes
// the operation off and joins its left operand with `rhs`.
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
  // Folding the pending operation first makes operators group from the left with equal rank:
  // [a&&b--c] is (a&&b)--c.
  op.lhs = pop_class_op(item);
  class_stack_.push_back(std::move(op));
  // The old union was moved from. The new one starts after the operator, which the caller has
  // already passed.
  union_ = Union{span(), {}};
}

// Blames the innermost bracket still open. Deep brackets lie inside those on class_stack_, so they
// come first; operation entries are passed over, having no bracket to point at.
bool Parser::unclosed_class_error() {
  if (!deep_brackets_.empty()) return fail(deep_brackets_.back(), kClassUnclosed);
  for (auto it = class_stack_.rbegin(); it != class_stack_.rend(); ++it) {
    if (!it->op) return fail(nodes_[it->set].span, kClassUnclosed);
  }
  return fail(span(), kClassUnclosed);
}

}  // namespace tarnwell::pattern::parsing
