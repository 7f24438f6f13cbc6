// The resolver: classes into sets of code points under the case folding and Unicode mode in
// force, and each node into its Hir, with the flags that groups set and the size refusal.
#include "pattern/resolver.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pattern/unicode_tables.h"

namespace tarnwell::pattern::parsing {

namespace {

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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace tarnwell::pattern::parsing
