// Generated expressions of the dialect through the parser, then every matcher of the tree
// against a tiny reference that reads the tree directly: the engine the key matcher picks,
// the Pike VM, and RE2 on the translated expression. Keys mix non-ASCII text, case
// variants and line feeds so that classes, folding, anchors and boundaries all decide.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pattern/hir.h"
#include "pattern/key_pattern.h"
#include "pattern/parser.h"
#include "pattern/pike_vm.h"
#include "pattern/re2_translate.h"
#include "pattern/refusal.h"
#include "pattern/unicode_tables.h"

namespace tarnwell::pattern {
namespace {

// Turns UTF-8 into code points so that a position in the reference counts characters, not bytes.
// The input must be valid UTF-8: the lead byte alone fixes the length, and continuation bytes are
// read without a check. For "é", bytes C3 A9, the lead gives len 2 and c = 3, then (3 << 6) | 0x29
// = 0xE9.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += c;
    i += len;
  }
  return out;
}

// The reference: the positions where `h`, started at `at`, can end. Plain sets of
// positions, so it is obviously right and only fit for short keys.
class Reference {
 public:
  explicit Reference(std::u32string text) : t_(std::move(text)) {}

  // Unanchored, like RE2::PartialMatch. The start at t_.size() is tried too, so that an empty
  // match at the very end counts, such as `$` on an empty key.
  bool search(const Hir& h) const {
    for (std::size_t at = 0; at <= t_.size(); ++at) {
      if (!ends(h, at).empty()) return true;
    }
    return false;
  }

 private:
  using Ends = std::set<std::size_t>;

  static bool ascii_word(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  // A position is a gap between characters: p has t_[p - 1] before it and t_[p] after it. The
  // edges of the text count as non-word, which also keeps the index in range.
  bool word_before(std::size_t p, bool unicode) const {
    return p > 0 && (unicode ? set_contains(unicode_word_set(), t_[p - 1]) : ascii_word(t_[p - 1]));
  }
  bool word_after(std::size_t p, bool unicode) const {
    return p < t_.size() && (unicode ? set_contains(unicode_word_set(), t_[p]) : ascii_word(t_[p]));
  }
  // A word boundary is where the two sides differ. In an empty text both sides are non-word, so
  // NotWordUnicode and NotWordAscii hold there and the two boundary kinds fail.
  bool holds(Look look, std::size_t p) const {
    switch (look) {
      case Look::StartText: return p == 0;
      case Look::EndText: return p == t_.size();
      case Look::StartLine: return p == 0 || t_[p - 1] == '\n';
      case Look::EndLine: return p == t_.size() || t_[p] == '\n';
      case Look::WordUnicode: return word_before(p, true) != word_after(p, true);
      case Look::NotWordUnicode: return word_before(p, true) == word_after(p, true);
      case Look::WordAscii: return word_before(p, false) != word_after(p, false);
      case Look::NotWordAscii: return word_before(p, false) == word_after(p, false);
    }
    return false;
  }

  // The union of the ends from each start. The set merges starts that lead to the same end, and an
  // empty `from` gives an empty result, so a failure carries through a sequence.
  Ends step(const Hir& h, const Ends& from) const {
    Ends out;
    for (std::size_t p : from) {
      const Ends e = ends(h, p);
      out.insert(e.begin(), e.end());
    }
    return out;
  }

  // An empty result means no match, while {at} means a match of no characters; the two must not be
  // mixed up. `at` never exceeds t_.size(), which compare() below relies on, as it throws past the
  // end.
  Ends ends(const Hir& h, std::size_t at) const {
    switch (h.kind) {
      case Hir::Kind::Empty:
        return {at};
      case Hir::Kind::Literal:
        // compare() clips at the end of the text, so a literal longer than what is left is unequal
        // rather than out of range.
        if (t_.compare(at, h.literal.size(), h.literal) != 0) return {};
        return {at + h.literal.size()};
      case Hir::Kind::Class:
        if (at < t_.size() && set_contains(h.set, t_[at])) return {at + 1};
        return {};
      case Hir::Kind::Look:
        if (holds(h.look, at)) return {at};
        return {};
      case Hir::Kind::Capture:
        return ends(h.children.front(), at);
      case Hir::Kind::Concat: {
        // All ends are carried along, which stands in for backtracking. With (a|ab)c on "abc", the
        // group ends at {1, 2}; c fails from 1 and succeeds from 2, giving {3}.
        Ends cur{at};
        for (const Hir& c : h.children) cur = step(c, cur);
        return cur;
      }
      case Hir::Kind::Alternation: {
        // Branch order does not matter, since only the existence of a match is compared, not which
        // one is preferred.
        Ends out;
        for (const Hir& c : h.children) {
          const Ends e = ends(c, at);
          out.insert(e.begin(), e.end());
        }
        return out;
      }
      case Hir::Kind::Repeat: {
        const Hir& child = h.children.front();
        Ends cur{at};
        // The required rounds keep no record of earlier positions, because exactly `min` of them
        // must be taken. For a{1,2} on "aaa" from 0 this leaves {1}; the loop below adds 2 and
        // stops at `max`, giving {1, 2}.
        for (std::uint32_t k = 0; k < h.min && !cur.empty(); ++k) cur = step(child, cur);
        Ends all = cur;
        Ends frontier = cur;
        // Also ends once a round finds no new position, so a child that matches empty cannot loop
        // and a huge `max` costs no more rounds than the text has positions.
        for (std::uint32_t k = h.min; k < h.max && !frontier.empty(); ++k) {
          Ends fresh;
          for (std::size_t p : step(child, frontier)) {
            if (all.insert(p).second) fresh.insert(p);
          }
          // A position met again adds nothing the earlier meeting did not.
          frontier = std::move(fresh);
        }
        return all;
      }
    }
    return {};
  }

  std::u32string t_;
};

// Builds random expressions and keys from one shared generator. Each draw moves the sequence on,
// so adding a table entry or changing the number of keys per expression changes everything
// generated afterwards.
class PatternGenerator {
 public:
  explicit PatternGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string expression(int depth) {
    std::string out;
    const std::uint32_t parts = 1 + below(3);
    for (std::uint32_t i = 0; i < parts; ++i) out += piece(depth);
    // Depth is tested first, so recursion stops at 0.
    if (depth > 0 && below(5) == 0) {
      out += '|';
      out += expression(depth - 1);
    }
    return out;
  }

  std::string key() {
    static const char* const units[] = {"a", "b", "k", "K", "\u212A", "s", "S", "\u017F", "é",
                                        "É", "Σ", "σ", "ς", "\n", " ", "_", "1", "٣", "日",
                                        "α", "😀", ".", "-"};
    std::string out;
    // Draws 0 to 6 units, so the empty key occurs as well.
    for (std::uint32_t n = below(7); n > 0; --n) out += units[below(std::size(units))];
    return out;
  }

 private:
  std::string piece(int depth) {
    std::string atom_text = atom(depth);
    if (below(3) == 0) {
      static const char* const ops[] = {"*", "+", "?", "{2}", "{1,2}", "{0,}", "{0}", "{1,3}"};
      atom_text += ops[below(std::size(ops))];
      // Makes the operator lazy, as in `a*?`. That may change which match is preferred but not
      // whether there is one, so the reference can ignore it.
      if (below(3) == 0) atom_text += "?";
    }
    return atom_text;
  }

  std::string atom(int depth) {
    static const char* const literals[] = {"a", "b", "k", "K", "s", "é", "É", "Σ", "σ",
                                           "\u017F", "\u212A", "日", "😀", " ", "\\n", "\\.",
                                           "_", "1", "\\x{3C2}", "-"};
    static const char* const classes[] = {
        "[a-c]", "[^a]", "[^\\n]", "[[:alpha:]]", "[[:^alpha:]]", "[[:word:]é]",
        "[\\w&&\\p{Greek}]", "[a-z--[aeiou]]", "[a-k~~f-z]", "[[a-c][x-z]]", "[\\d\\s]",
        "[^\\W\\d]", "[]a]", "[-a]", "[é-ſ]", "[ΣK]", "[^[^k]]", "[\\pL&&[^\\p{Ll}]]",
        "[s-t&&[^\\x00-\\x7F]]", "[k\\n]", "[[:^space:]&&[:ascii:]]", "[Ss]", "[kK]"};
    static const char* const perl[] = {"\\d", "\\w", "\\s", "\\W", "\\D", "\\S", "\\pL",
                                       "\\p{Lu}", "\\P{Ll}", "\\p{Greek}", ".", "\\p{Nd}"};
    static const char* const looks[] = {"^", "$", "\\A", "\\z", "\\b", "\\B", "(?-u:\\b)"};
    // A bare flag group matches nothing itself; it alters what follows it within the enclosing
    // group.
    static const char* const flags[] = {"(?i)", "(?m)", "(?s)", "(?-i)", "(?U)"};
    static const char* const opens[] = {"(", "(?:", "(?i:", "(?-i:", "(?m:", "(?s:",
                                        "(?U:", "(?-u:", "(?P<n>", "(?ims:", "(?i-m:"};
    // Picks 7 to 9 open a group and recurse, so they are left out at depth 0; otherwise
    // expression() would be called with a negative depth.
    const std::uint32_t pick = depth > 0 ? below(10) : below(7);
    switch (pick) {
      case 0:
      case 1: return literals[below(std::size(literals))];
      case 2: return classes[below(std::size(classes))];
      case 3: return perl[below(std::size(perl))];
      case 4: return looks[below(std::size(looks))];
      case 5: return flags[below(std::size(flags))];
      case 6: return literals[below(std::size(literals))];
      default: return std::string(opens[below(std::size(opens))]) + expression(depth - 1) + ")";
    }
  }

  // Uniform over 0 to n - 1. `n` must not be 0, since n - 1 would wrap around.
  std::uint32_t below(std::size_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, static_cast<std::uint32_t>(n - 1))(rng_);
  }
  std::mt19937 rng_;
};

// The expected answer is read from the parsed tree, so this checks that the matchers agree on the
// tree, not that the parser understood the text correctly.
TEST(PatternDifferential, EveryMatcherAgreesWithTheTreeOnGeneratedExpressions) {
  PatternGenerator gen(4242);
  int accepted = 0;
  // TARNWELL_PATTERN_DIFFERENTIAL_ITERATIONS sets a longer run.
  const char* env = std::getenv("TARNWELL_PATTERN_DIFFERENTIAL_ITERATIONS");
  // atoi gives 0 for text that is not a number, and the check on `accepted` then fails, as it does
  // for any run of 1000 iterations or fewer.
  for (int t = 0; t < (env ? std::atoi(env) : 3000); ++t) {
    const std::string expression = gen.expression(3);
    auto parsed = parse_expression(expression);
    if (!parsed) continue;  // (?-u: over non-ASCII, a name used twice, ...
    ++accepted;
    const Hir& h = *parsed;
    const KeyMatcher matcher = compile_key_matcher(h);
    const PikeProgram pike(h);
    const auto re2_text = to_re2_expression(h);
    // Stays empty when the tree has no RE2 translation; the other two matchers are still compared.
    // It is built in place because RE2 cannot be copied.
    std::optional<RE2> re2;
    if (re2_text) {
      re2.emplace(*re2_text, re2_options());
      ASSERT_TRUE(re2->ok()) << re2->error() << " in " << *re2_text;
    }
    for (int k = 0; k < 12; ++k) {
      const std::string key = gen.key();
      const bool expected = Reference(decode(key)).search(h);
      SCOPED_TRACE("expression " + expression + " on \"" + key + "\"");
      ASSERT_EQ(pike.search(key), expected);
      ASSERT_EQ(matcher.matches(key), expected) << "engine " << matcher.engine();
      if (re2) {
        ASSERT_EQ(RE2::PartialMatch(key, *re2), expected) << *re2_text;
      }
    }
  }
  // Keeps the test from passing with little compared, should the parser start to refuse most
  // expressions.
  EXPECT_GT(accepted, 1000);
}

// RE2 reads a class of just an ASCII letter and its other case as that letter under case
// folding, and when it merges it with the other branches of an alternation it folds it
// the Unicode way, adding U+017F to s and U+212A to k.
TEST(PatternDifferential, AsciiLetterPairsKeepToThemselvesInAlternations) {
  struct Case {
    const char* pattern;
    std::vector<std::string> keys;
    std::vector<std::string> expected;
  } cases[] = {
      {"([Ss]|x)", {"s", "S", "x", "\u017F"}, {"s", "S", "x"}},
      {"(x|[Kk])", {"k", "K", "\u212A"}, {"k", "K"}},
      {"(?i-u:s|x)", {"s", "S", "\u017F"}, {"s", "S"}},
      {"(?i-u:(k|\\d)+)", {"k1K", "\u212A"}, {"k1K"}},
      {"([Ss]|[Kk])+", {"sK", "s\u212A", "\u017F"}, {"sK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto m = compile_key_pattern(c.pattern);
    ASSERT_TRUE(m);
    // The rows are about RE2's folding, so they would prove nothing if another engine were picked.
    EXPECT_EQ(m->engine(), "re2");
    std::vector<std::string> got;
    for (const std::string& k : c.keys) {
      if (m->matches(k)) got.push_back(k);
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tarnwell::pattern
