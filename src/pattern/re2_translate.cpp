// The rewriting of a parsed expression as RE2 syntax, and the RE2 options it is compiled with.
#include "pattern/re2_translate.h"

#include <algorithm>
#include <cstdio>

namespace tarnwell::pattern {

namespace {

bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

bool is_ascii_punct(char32_t c) {
  return c >= 0x21 && c <= 0x7E && !is_ascii_alnum(c);
}

// Letters and digits stand for themselves, ASCII punctuation is escaped with a backslash
// (literal in RE2, also inside brackets), everything else is written as a code point.
void append_char(std::string& out, char32_t c) {
  if (is_ascii_alnum(c)) {
    out += static_cast<char>(c);
  } else if (is_ascii_punct(c)) {
    out += '\\';
    out += static_cast<char>(c);
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(c));
    out += buf;
  }
}

// {X, x} for an ASCII letter.
bool is_ascii_letter_pair(const CodePointSet& set) {
  return set.size() == 2 && set[0].lo == set[0].hi && set[1].lo == set[1].hi &&
         set[0].lo >= U'A' && set[0].lo <= U'Z' && set[1].lo == set[0].lo + (U'a' - U'A');
}

class Translator {
 public:
  explicit Translator(std::string& out) : out_(out) {}

  // Whether a count met so far could be written only split (see emit_repeat).
  bool refused() const { return refused_; }

  // `budget` is what RE2 still allows for the product of counts around this node.
  void emit(const Hir& h, std::uint32_t budget) {
    switch (h.kind) {
      case Hir::Kind::Empty:
        out_ += "(?:)";
        break;
      case Hir::Kind::Literal:
        for (char32_t c : h.literal) append_char(out_, c);
        break;
      case Hir::Kind::Class:
        // RE2 turns the class of an ASCII letter and its other case into that letter under
        // case folding, which an alternation around it then widens by U+017F or U+212A.
        if (is_ascii_letter_pair(h.set)) {
          out_ += "(?:";
          append_char(out_, h.set[0].lo);
          out_ += '|';
          append_char(out_, h.set[1].lo);
          out_ += ')';
          break;
        }
        out_ += '[';
        for (const CodePointRange& r : h.set) {
          append_char(out_, r.lo);
          if (r.hi != r.lo) {
            out_ += '-';
            append_char(out_, r.hi);
          }
        }
        out_ += ']';
        break;
      case Hir::Kind::Look:
        emit_look(h.look);
        break;
      case Hir::Kind::Repeat:
        emit_repeat(h, budget);
        break;
      case Hir::Kind::Capture:
        group(h.children.front(), budget);
        break;
      case Hir::Kind::Concat:
        for (const Hir& child : h.children) {
          if (child.kind == Hir::Kind::Alternation) {
            group(child, budget);
          } else {
            emit(child, budget);
          }
        }
        break;
      case Hir::Kind::Alternation:
        out_ += "(?:";
        for (std::size_t i = 0; i < h.children.size(); ++i) {
          if (i != 0) out_ += '|';
          emit(h.children[i], budget);
        }
        out_ += ')';
        break;
    }
  }

 private:
  void group(const Hir& h, std::uint32_t budget) {
    out_ += "(?:";
    emit(h, budget);
    out_ += ')';
  }

  void emit_look(Look look) {
    switch (look) {
      case Look::StartText: out_ += "\\A"; break;
      case Look::EndText: out_ += "\\z"; break;
      case Look::StartLine: out_ += "(?m:^)"; break;
      case Look::EndLine: out_ += "(?m:$)"; break;
      case Look::WordAscii: out_ += "\\b"; break;
      case Look::NotWordAscii: out_ += "\\B"; break;
      // Never reached: trees with Unicode boundaries are not translated.
      case Look::WordUnicode: out_ += "\\b"; break;
      case Look::NotWordUnicode: out_ += "\\B"; break;
    }
  }

  // x{n,m} is written as x{n} followed by x{0,m-n}. x{n} is split into concatenated chunks
  // no larger than the budget, since x{a}x{b} = x{a+b}; a chunk of count c leaves budget/c to
  // the counts inside it, as RE2 computes it. x{0,m-n} must fit the budget whole: split, it
  // would be ambiguous (x{0,a}x{0,b} reads a run of copies in many ways), and RE2's time to
  // compile it, and to match with it, grows with the square of the count.
  void emit_repeat(const Hir& h, std::uint32_t budget) {
    const Hir& child = h.children.front();
    const char* lazy = h.greedy ? "" : "?";
    const std::uint32_t min = h.min;
    const std::uint32_t max = h.max;
    if (max == 0) {
      out_ += "(?:)";
      return;
    }
    // Star, plus and question mark are not counts for RE2: they leave the budget whole.
    if (max == kUnbounded && min <= 1) {
      group(child, budget);
      out_ += min == 0 ? "*" : "+";
      out_ += lazy;
      return;
    }
    if (min == 0 && max == 1) {
      group(child, budget);
      out_ += '?';
      out_ += lazy;
      return;
    }
    for (std::uint32_t left = min; left > 0;) {
      const std::uint32_t c = std::min(left, budget);
      group(child, budget / c);
      if (c > 1) counted(c, c, lazy);
      left -= c;
    }
    if (max == kUnbounded) {
      group(child, budget);
      out_ += '*';
      out_ += lazy;
      return;
    }
    const std::uint32_t optional = max - min;
    if (optional == 0) return;
    if (optional > budget) {
      refused_ = true;
      return;
    }
    group(child, budget / optional);
    if (optional > 1) {
      counted(0, optional, lazy);
    } else {
      out_ += '?';
      out_ += lazy;
    }
  }

  void counted(std::uint32_t lo, std::uint32_t hi, const char* lazy) {
    out_ += '{';
    out_ += std::to_string(lo);
    if (hi != lo) {
      out_ += ',';
      out_ += std::to_string(hi);
    }
    out_ += '}';
    out_ += lazy;
  }

  std::string& out_;
  bool refused_ = false;
};

}  // namespace

namespace {

// Whether `h` holds an assertion that `is` accepts.
template <class Is>
bool has_look(const Hir& h, Is is) {
  if (h.kind == Hir::Kind::Look) return is(h.look);
  return std::any_of(h.children.begin(), h.children.end(),
                     [&](const Hir& child) { return has_look(child, is); });
}

// Whether `h` matches the empty string at a position inside a multi-byte character, where
// of all assertions only an ASCII \B holds (no line or text edge, no ASCII word byte near).
bool empty_inside_character(const Hir& h) {
  switch (h.kind) {
    case Hir::Kind::Empty: return true;
    case Hir::Kind::Literal: return h.literal.empty();
    case Hir::Kind::Class: return false;
    case Hir::Kind::Look: return h.look == Look::NotWordAscii;
    case Hir::Kind::Repeat: return h.min == 0 || empty_inside_character(h.children.front());
    case Hir::Kind::Capture: return empty_inside_character(h.children.front());
    case Hir::Kind::Concat:
      return std::all_of(h.children.begin(), h.children.end(), empty_inside_character);
    case Hir::Kind::Alternation:
      return std::any_of(h.children.begin(), h.children.end(), empty_inside_character);
  }
  return false;
}

}  // namespace

bool re2_expresses_exactly(const Hir& hir) {
  if (has_look(hir, [](Look l) { return l == Look::WordUnicode || l == Look::NotWordUnicode; })) {
    return false;
  }
  // Any other match RE2 might start inside a character would have to begin with a
  // continuation byte, which no translated class or literal matches.
  return !(has_look(hir, [](Look l) { return l == Look::NotWordAscii; }) &&
           empty_inside_character(hir));
}

std::optional<std::string> to_re2_expression(const Hir& hir) {
  if (!re2_expresses_exactly(hir)) return std::nullopt;
  std::string out;
  Translator translator(out);
  translator.emit(hir, kRe2MaxRepeat);
  if (translator.refused()) return std::nullopt;
  return out;
}

RE2::Options re2_options() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_case_sensitive(true);
  options.set_log_errors(false);
  // Well above what any expression within the parser's size limit compiles to. It also caps
  // RE2's lazily built automaton, which resets its cache when the budget runs out.
  options.set_max_mem(int64_t{256} << 20);
  return options;
}

}  // namespace tarnwell::pattern
