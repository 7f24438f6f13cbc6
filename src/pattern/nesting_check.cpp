// The nesting limit: how deep the nodes of a tree, and of the runs already folded out of it,
// reach, and the first node, in reading order, that sits deeper than the limit allows.
#include <optional>

#include "pattern/syntax_parser.h"

namespace tarnwell::pattern::parsing {

namespace {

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

}  // namespace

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


}  // namespace tarnwell::pattern::parsing
