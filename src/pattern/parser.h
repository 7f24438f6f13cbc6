// The parser of the key-pattern dialect: an expression becomes a resolved syntax tree
// (flags applied, classes expanded) or a refusal that says where and why.
#pragma once

#include <cstdint>
#include <string_view>

#include "expected.h"
#include "pattern/hir.h"
#include "pattern/refusal.h"

namespace tarnwell::pattern {

// Parses `expression` with the dialect's defaults (Unicode-aware, case-sensitive, no
// multi-line mode) and checks the nesting and size limits. Bytes that are not UTF-8 are
// read as U+FFFD.
nesk::Expected<Hir, Refusal> parse_expression(std::string_view expression);

// The estimated size in bytes of the compiled form of `hir`, saturating at just over the
// limit. A tree above kCompiledSizeLimit is refused.
std::uint64_t estimated_compiled_size(const Hir& hir);

}  // namespace tarnwell::pattern
