// Why an expression was refused, kept as a value so that each store can word it its own
// way, and the framed message that the memory store passes on unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/store_error.h"

namespace tarnwell::pattern {

// The compiled form of an expression may use at most this many bytes.
inline constexpr std::size_t kCompiledSizeLimit = 10485760;
// Groups, classes, repetitions, alternations and sequences may nest this deep.
inline constexpr std::size_t kNestLimit = 250;

// A stretch of the expression, in code points from its start; `end` is exclusive.
struct SourceSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

struct Refusal {
  enum class Kind { Syntax, CompiledTooBig };
  Kind kind = Kind::Syntax;
  // The expression as parsed (valid UTF-8; undecodable bytes became U+FFFD).
  std::string expression;
  SourceSpan span;
  std::optional<SourceSpan> aux;  // the second place, e.g. where a duplicate name came first
  std::string reason;
};

// The parse error text: "regex parse error:", the expression with `^` marks under the
// spans (numbered lines when it has line feeds), and "error: " with the reason.
// For a size refusal, "CompiledTooBig(<limit>)".
std::string describe_refusal(const Refusal& refusal);

// "Syntax(" with the description between rows of tildes, or "CompiledTooBig(<limit>)".
std::string render_refusal(const Refusal& refusal);

// GenericFailure with the rendered message.
StoreError refusal_error(const Refusal& refusal);

}  // namespace tarnwell::pattern
