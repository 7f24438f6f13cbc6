// A parsed expression rewritten for RE2 using only constructs RE2 implements exactly as we
// mean them: classes as explicit code-point ranges, non-capturing groups, text and line
// anchors, ASCII word boundaries, and counts that RE2's repetition limit accepts.
#pragma once

#include <optional>
#include <string>

#include <re2/re2.h>

#include "pattern/hir.h"

namespace tarnwell::pattern {

// RE2's limit on one count, and on the product of nested counts.
inline constexpr std::uint32_t kRe2MaxRepeat = 1000;

// Whether RE2 finds exactly the matches we mean. It does not for a Unicode \b or \B (RE2's
// are ASCII-only), nor when the expression can match the empty string where only an ASCII
// \B holds: RE2 tests \B between bytes, so it would also hold inside a multi-byte character.
bool re2_expresses_exactly(const Hir& hir);

// The RE2 expression equivalent to `hir` as a search, or nothing when RE2 cannot express it,
// or only with an optional count split into a chain of counts (x{0,1500} and the like, which
// RE2 compiles and runs in time that grows with the square of the count).
std::optional<std::string> to_re2_expression(const Hir& hir);

// UTF-8, case-sensitive, quiet, and with room enough that only the parser's size estimate
// decides whether an expression is too big.
RE2::Options re2_options();

}  // namespace tarnwell::pattern
