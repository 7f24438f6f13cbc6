// The dialect's parser. It works in two steps: the text becomes a syntax tree of nodes
// that keep their spans (with explicit stacks, so deep nesting cannot exhaust the call
// stack), then, once the nesting limit holds, the tree is resolved into a Hir with every
// flag applied. Errors are reported in that order: the first syntax error, then the
// nesting limit, then errors found while resolving, then the size limit. Each item of a
// sequence (and each alternative of an alternation, and each member of a class) is resolved
// as soon as it ends and leaves the tree, in the order the walk over the whole tree would
// take, so that a long pattern is held as its resolved parts, which the size limit bounds,
// instead of a node per character.
//
// Each piece of the parser is in the file named after it (syntax_parser.h lists them); this
// one holds the main loop over the expression and parse_expression.
#include "pattern/parser.h"

#include <memory>
#include <string>
#include <utility>

#include "common/utf8.h"
#include "pattern/resolver.h"
#include "pattern/syntax_parser.h"
#include "pattern/unicode_tables.h"

namespace tarnwell::pattern::parsing {

Parser::Parser(std::string_view s) : s_(s), resolver_(std::make_unique<Resolver>(nodes_, folded_)) {
  load();
}
Parser::~Parser() = default;

void Parser::bump_space() {
  if (!ignore_whitespace_) return;
  while (!eof()) {
    const char32_t c = ch();
    if (is_white_space(c)) {
      bump();
    } else if (c == '#') {
      bump();
      while (!eof()) {
        const char32_t d = ch();
        bump();
        if (d == '\n') break;
      }
    } else {
      break;
    }
  }
}

char32_t Parser::peek_space() const {
  std::size_t i = next_byte_;
  for (;;) {
    const std::size_t at = i;
    const char32_t c = decode_at(i);
    if (!ignore_whitespace_ || c == kEof) return c;
    if (c == '#') {
      while (decode_at(i) != '\n' && i < s_.size()) {
      }
      if (i >= s_.size()) return kEof;
      continue;
    }
    if (!is_white_space(c)) {
      i = at;
      return decode_at(i);
    }
  }
}

std::uint32_t Parser::parse() {
  Concat concat{span(), {}};
  for (;;) {
    bump_space();
    if (eof()) break;
    switch (ch()) {
      case '(':
        begin_item(concat);
        if (!push_group(concat)) return kNone;
        break;
      case ')':
        finish_item(concat);
        if (!pop_group(concat)) return kNone;
        break;
      case '|':
        finish_item(concat);
        push_alternate(concat);
        break;
      case '[': {
        begin_item(concat);
        const std::uint32_t cls = parse_set_class();
        if (cls == kNone) return kNone;
        concat.asts.push_back(cls);
        break;
      }
      case '?':
        if (!parse_uncounted_repetition(concat, 0, 1)) return kNone;
        break;
      case '*':
        if (!parse_uncounted_repetition(concat, 0, kUnbounded)) return kNone;
        break;
      case '+':
        if (!parse_uncounted_repetition(concat, 1, kUnbounded)) return kNone;
        break;
      case '{':
        if (!parse_counted_repetition(concat)) return kNone;
        break;
      default: {
        begin_item(concat);
        const std::uint32_t p = parse_primitive();
        if (p == kNone) return kNone;
        concat.asts.push_back(p);
      }
    }
  }
  finish_item(concat);
  const std::uint32_t ast = pop_group_end(std::move(concat));
  if (ast == kNone) return kNone;
  if (!check_nesting(ast)) return kNone;
  return ast;
}

std::uint32_t Parser::parse_primitive() {
  const char32_t c = ch();
  if (c == '\\') return parse_escape();
  const SourceSpan sp = span_char();
  bump();
  if (c == '.') return add(NodeKind::Dot, sp);
  if (c == '^' || c == '$') {
    Node n;
    n.kind = NodeKind::Assertion;
    n.span = sp;
    n.sub = static_cast<std::uint8_t>(c == '^' ? Assert::StartLine : Assert::EndLine);
    return add(std::move(n));
  }
  return literal(sp, c);
}

}  // namespace tarnwell::pattern::parsing

namespace tarnwell::pattern {

using parsing::Failure;
using parsing::kNone;
using parsing::Parser;
using parsing::Resolver;

nesk::Expected<Hir, Refusal> parse_expression(std::string_view expression) {
  // The expression as parsed: valid UTF-8, each byte that is not read as U+FFFD.
  const auto as_parsed = [&] {
    std::string out;
    out.reserve(expression.size());
    for (std::size_t i = 0; i < expression.size();) append_utf8(out, next_code_point(expression, i, U'\uFFFD'));
    return out;
  };
  auto refuse = [&](const Failure& f) {
    Refusal r;
    r.kind = Refusal::Kind::Syntax;
    r.expression = as_parsed();
    r.span = f.span;
    r.aux = f.aux;
    r.reason = f.reason;
    return nesk::unexpected(std::move(r));
  };
  Parser parser(expression);
  const std::uint32_t root = parser.parse();
  if (root == kNone) return refuse(parser.failure());
  if (parser.resolve_failure()) return refuse(*parser.resolve_failure());
  Resolver resolver(parser.nodes(), parser.folded());
  Hir hir;
  if (!resolver.resolve(root, hir)) return refuse(resolver.failure());
  if (resolver.too_big() || estimated_compiled_size(hir) > kCompiledSizeLimit) {
    Refusal r;
    r.kind = Refusal::Kind::CompiledTooBig;
    r.expression = as_parsed();
    return nesk::unexpected(std::move(r));
  }
  return hir;
}

}  // namespace tarnwell::pattern
