// Items resolved as they end: each item of a sequence, alternative of an alternation and
// member of a class is resolved in reading order as soon as it is complete, and only a
// summary of the run (FoldedItems) stays in the tree, so that a long pattern is held as its
// resolved parts, which the size limit bounds.
#include <utility>

#include "pattern/parser.h"
#include "pattern/resolver.h"
#include "pattern/syntax_parser.h"
#include "pattern/unicode_tables.h"

namespace tarnwell::pattern::parsing {
namespace {

// Adds to a run's profile the entries of `depth` that reach deeper than it does yet.
void deepen(DepthProfile& profile, const DepthProfile& depth) {
  for (const auto& entry : depth) {
    if (profile.empty() || entry.first > profile.back().first) profile.push_back(entry);
  }
}

}  // namespace

void Parser::enter_group(const Node& group) { resolver_->enter_group(group); }
void Parser::leave_group() { resolver_->leave_group(); }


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

// The parts kept of the runs among `asts` are dropped: their sequence or alternation passed
// the size limit, which refuses it.
void Parser::drop_kept_parts(const std::vector<std::uint32_t>& asts) {
  for (std::uint32_t k : asts) {
    if (nodes_[k].kind == NodeKind::Folded) folded_[nodes_[k].min].hirs.clear();
  }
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
    drop_kept_parts(concat.asts);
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
  deepen(f.depth, depth);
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
      drop_kept_parts(alternation.asts);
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
  deepen(f.depth, depth);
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
  deepen(f.depth, depth);
}


}  // namespace tarnwell::pattern::parsing
