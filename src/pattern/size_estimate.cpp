// The size estimate: bytes of an automaton with a state per encoded byte of a literal, a few
// per class range, and a copy of the repeated part for every counted repetition.
#include <algorithm>
#include <cstdint>

#include "pattern/parser.h"

namespace tarnwell::pattern {
namespace {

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

}  // namespace tarnwell::pattern
