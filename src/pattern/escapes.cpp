// Escapes: literals written with a backslash, \x \u \U hexadecimal literals, assertions
// such as \b and \A, Unicode classes \p and \P, and the Perl classes \d \s \w.
#include <string>

#include "pattern/syntax_parser.h"
#include "pattern/utf8_helpers.h"

namespace tarnwell::pattern::parsing {

// Turns one escape into one node, a literal, an assertion, a Unicode class or a Perl class, and
// returns its index, or kNone after an error. parse_escape steps past the backslash and chooses by
// the next character. The hexadecimal, Unicode and Perl readers are entered with that letter still
// current, because they take the digit count or the negation from it; their spans start later, so
// parse_escape moves the start back to the backslash. Bracketed classes read their escaped members
// through it too.
std::uint32_t Parser::parse_escape() {
  const std::size_t start = pos_;
  if (!bump()) return fail_node({start, pos_}, kEscapeUnexpectedEof);
  const char32_t c = ch();
  // Digits are caught here to get an error of their own; further down they would count as
  // unrecognized escapes.
  if (c >= '0' && c <= '9') return fail_node({start, span_char().end}, kUnsupportedBackreference);
  if (c == 'x' || c == 'u' || c == 'U') {
    const std::uint32_t lit = parse_hex();
    if (lit != kNone) nodes_[lit].span.start = start;
    return lit;
  }
  if (c == 'p' || c == 'P') {
    const std::uint32_t cls = parse_unicode_class();
    if (cls != kNone) nodes_[cls].span.start = start;
    return cls;
  }
  if (c == 'd' || c == 's' || c == 'w' || c == 'D' || c == 'S' || c == 'W') {
    const std::uint32_t cls = parse_perl_class();
    // Needs no test for kNone, unlike the two cases above: parse_perl_class always adds a node.
    nodes_[cls].span.start = start;
    return cls;
  }
  bump();
  const SourceSpan sp{start, pos_};
  // Any other ASCII character that is not a letter or digit stands for itself.
  if (c < 0x80 && !is_ascii_alnum(c)) return literal(sp, c);
  auto assertion = [&](Assert a) {
    Node n;
    n.kind = NodeKind::Assertion;
    n.span = sp;
    n.sub = static_cast<std::uint8_t>(a);
    return add(std::move(n));
  };
  switch (c) {
    case 'a': return literal(sp, 0x07);
    case 'f': return literal(sp, 0x0C);
    case 't': return literal(sp, '\t');
    case 'n': return literal(sp, '\n');
    case 'r': return literal(sp, '\r');
    case 'v': return literal(sp, 0x0B);
    case 'A': return assertion(Assert::StartText);
    case 'z': return assertion(Assert::EndText);
    case 'b': return assertion(Assert::Word);
    case 'B': return assertion(Assert::NotWord);
    default: return fail_node(sp, kEscapeUnrecognized);
  }
}

std::uint32_t Parser::parse_hex() {
  const int digits = ch() == 'x' ? 2 : ch() == 'u' ? 4 : 8;
  if (!bump_and_bump_space()) return fail_node(span(), kEscapeUnexpectedEof);
  if (ch() == '{') return parse_hex_brace();
  return parse_hex_digits(digits);
}

// Wants exactly `digits` digits, with the parser already on the first, hence no bump for i == 0.
// For \x41 the value is 4 * 16 + 1 = 65, an 'A'.
std::uint32_t Parser::parse_hex_digits(int digits) {
  const std::size_t start = pos_;
  std::uint64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    if (i > 0 && !bump_and_bump_space()) return fail_node(span(), kEscapeUnexpectedEof);
    if (!is_hex(ch())) return fail_node(span_char(), kEscapeHexInvalidDigit);
    value = value * 16 + hex_value(ch());
  }
  // The result is ignored, because a pattern may end right after the last digit.
  bump_and_bump_space();
  const std::size_t end = pos_;
  if (!is_scalar(value)) return fail_node({start, end}, kEscapeHexInvalid);
  const std::uint32_t lit = literal({start, end}, static_cast<char32_t>(value));
  // Marks only the two-digit \x form; \x{E9} goes through parse_hex_brace, which leaves the mark
  // alone.
  nodes_[lit].byte_escape = digits == 2;
  return lit;
}

std::uint32_t Parser::parse_hex_brace() {
  const std::size_t brace_pos = pos_;
  const std::size_t start = span_char().end;
  std::uint64_t value = 0;
  bool any = false, overflow = false;
  while (bump_and_bump_space() && ch() != '}') {
    if (!is_hex(ch())) return fail_node(span_char(), kEscapeHexInvalidDigit);
    any = true;
    value = value * 16 + hex_value(ch());
    // Holding the value at UINT32_MAX keeps a long run of digits from wrapping round to a small,
    // valid number. The loop goes on, so a bad digit further along is reported before the
    // overflow. \x{100000000} is the first value to get here.
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
  }
  if (eof()) return fail_node({brace_pos, pos_}, kEscapeUnexpectedEof);
  const std::size_t end = pos_;
  bump_and_bump_space();
  if (!any) return fail_node({brace_pos, pos_}, kEscapeHexEmpty);
  // The error covers the digits alone, from after '{' up to '}', whereas the literal's span takes
  // in the closing brace.
  if (overflow || !is_scalar(value)) return fail_node({start, end}, kEscapeHexInvalid);
  return literal({start, pos_}, static_cast<char32_t>(value));
}

// Reads \pL or \p{...} and splits the braced text into name and value. The names are not checked
// here: even \p{} yields a node, with an empty name.
std::uint32_t Parser::parse_unicode_class() {
  Node n;
  n.kind = NodeKind::Unicode;
  n.negated = ch() == 'P';
  if (!bump_and_bump_space()) return fail_node(span(), kEscapeUnexpectedEof);
  std::size_t start;
  if (ch() == '{') {
    start = span_char().end;
    std::u32string scratch;
    while (bump_and_bump_space() && ch() != '}') scratch += ch();
    if (eof()) return fail_node(span(), kEscapeUnexpectedEof);
    bump();
    std::size_t i;
    // "!=" is looked for first, since it contains '=': sc!=Greek would otherwise split into "sc!"
    // and "Greek". Here i is 2, and the value starts at 4.
    if ((i = scratch.find(U"!=")) != std::u32string::npos) {
      n.sub = static_cast<std::uint8_t>(UnicodeForm::NamedValue);
      n.not_equal = true;
      n.name = encode_utf8(std::u32string_view(scratch).substr(0, i));
      n.value = encode_utf8(std::u32string_view(scratch).substr(i + 2));
    } else if ((i = scratch.find(U':')) != std::u32string::npos ||
               (i = scratch.find(U'=')) != std::u32string::npos) {
      n.sub = static_cast<std::uint8_t>(UnicodeForm::NamedValue);
      n.name = encode_utf8(std::u32string_view(scratch).substr(0, i));
      n.value = encode_utf8(std::u32string_view(scratch).substr(i + 1));
    } else {
      n.sub = static_cast<std::uint8_t>(UnicodeForm::Named);
      n.name = encode_utf8(scratch);
    }
  } else {
    start = pos_;
    const char32_t c = ch();
    if (c == '\\') return fail_node(span_char(), kUnicodeClassInvalid);
    bump_and_bump_space();
    n.sub = static_cast<std::uint8_t>(UnicodeForm::OneLetter);
    n.name = encode_utf8(std::u32string(1, c));
  }
  n.span = {start, pos_};
  return add(std::move(n));
}

// Relies on parse_escape having checked the letter, as anything but d or s would end up as Word.
// The capital gives the negation and is then lowered: 'D' is 68, and 68 + 32 = 100 is 'd'.
std::uint32_t Parser::parse_perl_class() {
  const char32_t c = ch();
  const SourceSpan sp = span_char();
  bump();
  Node n;
  n.kind = NodeKind::Perl;
  n.span = sp;
  n.negated = c == 'D' || c == 'S' || c == 'W';
  const char32_t lower = n.negated ? c + ('a' - 'A') : c;
  n.sub = static_cast<std::uint8_t>(lower == 'd' ? Perl::Digit : lower == 's' ? Perl::Space : Perl::Word);
  return add(std::move(n));
}

}  // namespace tarnwell::pattern::parsing
