// Resolving the syntax tree into a Hir: every flag applied, classes expanded into sets of
// code points, and the size of what is kept bounded by the size limit.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "pattern/hir.h"
#include "pattern/parser.h"
#include "pattern/reasons.h"
#include "pattern/syntax_tree.h"

namespace tarnwell::pattern::parsing {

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

// Appends `h` to the parts of a sequence: nothing for an empty part, the parts of a
// sequence one by one, and a literal joined to a literal before it.
void append_part(std::vector<Hir>& items, Hir h);

// The sequence of `items` (parts as append_part leaves them): empty, the one part, or a Concat.
Hir sequence(std::vector<Hir> items);

}  // namespace tarnwell::pattern::parsing
