// Repetitions: ?, * and + and counted ones {n}, {n,} and {n,m}, each optionally lazy.
#include "pattern/syntax_parser.h"
#include "pattern/unicode_tables.h"

namespace tarnwell::pattern::parsing {

// Turns a repetition operator into a node wrapped around the item parsed just before it. Both
// forms take the last entry off `concat.asts`, read the operator and an optional `?` that makes it
// lazy, and push a Repetition in its place. A Repetition is itself a valid operand, so x+* nests
// one in the other, while an empty or flags node is refused.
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

// Reads x{2,5}? as lo 2, hi 5 and lazy; {3} leaves hi equal to lo, and {3,} sets hi to kUnbounded.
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
  // Tested only after the lazy mark is read, so the reported span covers the whole operator, `?`
  // included.
  if (!unbounded && lo > hi) return fail(op_span, kRepetitionCountInvalid);
  Node r;
  r.kind = NodeKind::Repetition;
  r.span = {nodes_[ast].span.start, pos_};
  r.min = lo;
  r.max = hi;
  // Tells an open upper end from a written one, whatever number `hi` holds.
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
      // Clamping keeps the next step at 42949672959 or less, so a digit run of any length cannot
      // wrap 64 bits; `overflow` remembers the refusal while the remaining digits are consumed
      // into the span.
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

}  // namespace tarnwell::pattern::parsing
