// The matchers of parsed key patterns: the plain-comparison fast paths, the RE2 translation
// and the Pike VM, each against the others.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pattern/hir.h"
#include "pattern/key_pattern.h"
#include "pattern_examples.h"
#include "pattern/pike_vm.h"
#include "pattern/re2_translate.h"

namespace tarnwell {
namespace {

using pattern::CodePointSet;
using pattern::Hir;
using pattern::kUnbounded;
using pattern::Look;

// Builders of hand-made trees.
Hir lit(std::u32string s) {
  Hir h;
  h.kind = Hir::Kind::Literal;
  h.literal = std::move(s);
  return h;
}
Hir cls(CodePointSet set) {
  Hir h;
  h.kind = Hir::Kind::Class;
  h.set = std::move(set);
  return h;
}
Hir look(Look l) {
  Hir h;
  h.kind = Hir::Kind::Look;
  h.look = l;
  return h;
}
// A max of kUnbounded means no upper limit. Greediness changes which match is preferred, not
// whether a key matches.
Hir rep(Hir child, std::uint32_t min, std::uint32_t max, bool greedy = true) {
  Hir h;
  h.kind = Hir::Kind::Repeat;
  h.min = min;
  h.max = max;
  h.greedy = greedy;
  h.children.push_back(std::move(child));
  return h;
}
// Every group gets index 1, nested ones too. The tests ask only whether a key matches and read no
// captured text.
Hir group(Hir child) {
  Hir h;
  h.kind = Hir::Kind::Capture;
  h.capture_index = 1;
  h.children.push_back(std::move(child));
  return h;
}
Hir node(Hir::Kind kind, std::vector<Hir> children) {
  Hir h;
  h.kind = kind;
  h.children = std::move(children);
  return h;
}
Hir cat(std::vector<Hir> children) { return node(Hir::Kind::Concat, std::move(children)); }
Hir alt(std::vector<Hir> children) { return node(Hir::Kind::Alternation, std::move(children)); }
// A default-built Hir stands for the empty expression, which the translation test expects to be
// written as (?:).
Hir empty() { return Hir{}; }

// A dot is any scalar value but the line feed, 0xA. The gap from 0xD800 to 0xDFFF leaves out the
// surrogates, which are not scalar values. kDotAll differs only in taking the line feed.
const CodePointSet kDot = {{0, 0x9}, {0xB, 0xD7FF}, {0xE000, 0x10FFFF}};
const CodePointSet kDotAll = {{0, 0xD7FF}, {0xE000, 0x10FFFF}};
Hir dot_star() { return rep(cls(kDot), 0, kUnbounded); }
Hir dot_all_star() { return rep(cls(kDotAll), 0, kUnbounded); }

// ^ ... $ around the parts, as the translation of a pattern puts them.
Hir whole(std::vector<Hir> parts) {
  parts.insert(parts.begin(), look(Look::StartText));
  parts.push_back(look(Look::EndText));
  return cat(std::move(parts));
}

// RE2 on the translated tree, the reference for the other engines.
bool re2_search(const Hir& h, std::string_view key) {
  const auto expression = pattern::to_re2_expression(h);
  EXPECT_TRUE(expression.has_value());
  if (!expression) return false;
  RE2 re(*expression, pattern::re2_options());
  EXPECT_TRUE(re.ok()) << re.error() << " in " << *expression;
  return RE2::PartialMatch(key, re);
}

// Keeps the order and the duplicates of keys, so callers list the expected keys in that same order
// or sort both sides.
std::vector<std::string> selected(const KeyMatcher& m, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (m.matches(k)) out.push_back(k);
  }
  return out;
}

// The engine is checked as well as the selection, because a case that fell through to a slower
// engine would still select the right keys. The shown text only labels failures.
struct FastPathCase {
  const char* shown;
  Hir hir;
  const char* engine;
  std::vector<std::string> keys;
  std::vector<std::string> expected;
};

// Each tree is checked three ways: the engine chosen, the keys selected, and agreement with RE2
// where RE2 can express the tree exactly.
TEST(KeyMatcherFastPath, LiteralsWithGapsAvoidTheRegexEngineAndAgreeWithIt) {
  std::vector<FastPathCase> cases;
  cases.push_back({"^$", whole({}), "equality", {"", "a", "\n"}, {""}});
  cases.push_back(
      {"^pad:$", whole({lit(U"pad:")}), "equality", {"pad:", "pad", "pad:x"}, {"pad:"}});
  cases.push_back({"^pad:.*$",
                   whole({lit(U"pad:"), dot_star()}),
                   "glob",
                   {"pad:", "pad:a", "pad:é", "pad", "xpad:", "PAD:a", "pad:a\nb", "pad:\n"},
                   {"pad:", "pad:a", "pad:é"}});
  cases.push_back({"^.*$", whole({dot_star()}), "glob", {"", "abc", "a\nb", "\n"}, {"", "abc"}});
  // Adjacent gaps accept the same keys as one gap, including the empty key.
  cases.push_back({"^.*.*$ (two stars)", whole({dot_star(), dot_star()}), "glob",
                   {"", "ab", "a\n"}, {"", "ab"}});
  // Both gaps may be empty: in "pad::revs:" the head takes "pad:" and the inner literal takes
  // ":revs:" right after it. "pad:a:revs" fails because the literal's last colon is absent.
  cases.push_back({"^pad:.*:revs:.*$",
                   whole({lit(U"pad:"), dot_star(), lit(U":revs:"), dot_star()}),
                   "glob",
                   {"pad:a:revs:1", "pad::revs:", "pad:a:b:revs:12", "pad:a:revs", "pad:a:revsx:1",
                    "pad:a:revs:1\n", "xpad:a:revs:1"},
                   {"pad:a:revs:1", "pad::revs:", "pad:a:b:revs:12"}});
  // The shortest match is "ab", with an empty gap between head and tail. In "a\nb" both ends fit,
  // but the gap would have to cross a line feed.
  cases.push_back({"^a.*b$ (head and tail must not overlap)",
                   whole({lit(U"a"), dot_star(), lit(U"b")}),
                   "glob",
                   {"ab", "a", "b", "axxb", "a\nb", "ba"},
                   {"ab", "axxb"}});
  // In "ababa" the two occurrences of aba, at 0 and 2, share a letter. After the first one the
  // search must go on from offset 3, where only "ba" is left. In "abaaba" the second starts
  // exactly at 3.
  cases.push_back({"^.*aba.*aba.*$ (inner literals do not overlap)",
                   whole({dot_star(), lit(U"aba"), dot_star(), lit(U"aba"), dot_star()}),
                   "glob",
                   {"ababa", "abaaba", "xabayyabaz"},
                   {"abaaba", "xabayyabaz"}});
  // This gap may cross line feeds, but the tail must still end the key, so "x\n" is refused.
  cases.push_back({"^(?s:.*)x$", whole({dot_all_star(), lit(U"x")}), "glob",
                   {"x", "a\nx", "\n\nx", "x\n"}, {"x", "a\nx", "\n\nx"}});
  // The line feed in the head is compared literally, while one in the gap is refused. So "a\nb"
  // passes and "a\nb\n" does not.
  cases.push_back({"^a\\n.*$ (line feed in the anchored head)",
                   whole({lit(U"a\n"), dot_star()}),
                   "glob",
                   {"a\n", "a\nb", "a\nb\n", "a"},
                   {"a\n", "a\nb"}});
  // The group, the nested concatenation and the empty node must all dissolve into the single head
  // "pad:" for the glob engine to be chosen.
  cases.push_back({"^(pad):.*$ (groups and split literals)",
                   whole({group(lit(U"pad")), cat({lit(U":"), empty()}), dot_star()}),
                   "glob",
                   {"pad:x", "pad"},
                   {"pad:x"}});
  // Shapes the fast path leaves to RE2.
  cases.push_back({"^.*\\n.*$ (line feed between gaps)",
                   whole({dot_star(), lit(U"\n"), dot_star()}),
                   "re2",
                   {"\n", "a\nb", "a\nb\nc", "ab"},
                   {"\n", "a\nb"}});
  // In "a\nb" the line feed has to fall to the second gap, since the first cannot take it. The two
  // kinds of gap are therefore not interchangeable.
  cases.push_back({"^.*(?s:.*)$ (mixed gaps)", whole({dot_star(), dot_all_star()}), "re2",
                   {"", "a\nb"}, {"", "a\nb"}});
  cases.push_back({"^a.+$", whole({lit(U"a"), rep(cls(kDot), 1, kUnbounded)}), "re2",
                   {"a", "ab", "a\n"}, {"ab"}});
  // "pa" is shorter than the prefix, so the prefix check must cope with keys that end early.
  // "pad:" passes that check and is then refused for having no digit.
  cases.push_back({"^pad:[0-9]+$ (literal prefix checked first)",
                   whole({lit(U"pad:"), rep(cls({{U'0', U'9'}}), 1, kUnbounded)}),
                   "re2",
                   {"pad:12", "pad:", "pa", "xpad:1", "pad:1x"},
                   {"pad:12"}});
  // There is no end anchor, so the key may go on after the boundary. "ab c" has one between b and
  // the space, while in "abc" the b is followed by another word character.
  cases.push_back({"^ab\\b (literal prefix before the Pike VM)",
                   cat({look(Look::StartText), lit(U"ab"), look(Look::WordUnicode)}),
                   "pike",
                   {"ab", "ab c", "abc", "a", "xab"},
                   {"ab", "ab c"}});
  // Each anchor binds only its own branch: "axx" matches by starting with a, "xxb" by ending with
  // b. "x\na" has its a after a line feed, which is not the start of the text.
  cases.push_back({"^a|b$",
                   alt({cat({look(Look::StartText), lit(U"a")}),
                        cat({lit(U"b"), look(Look::EndText)})}),
                   "re2",
                   {"a", "b", "axx", "xxb", "xax", "ab", "x\na", "b\nx"},
                   {"a", "b", "axx", "xxb", "ab"}});
  cases.push_back({"(?m)^a$ (line anchors)",
                   cat({look(Look::StartLine), lit(U"a"), look(Look::EndLine)}),
                   "re2",
                   {"a", "x\na", "a\nx", "xa", "x\nab"},
                   {"a", "x\na", "a\nx"}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const KeyMatcher m = compile_key_matcher(c.hir);
    EXPECT_EQ(m.engine(), c.engine);
    EXPECT_EQ(selected(m, c.keys), c.expected);
    // Trees with a Unicode boundary have no exact RE2 form, so for them the hand-written
    // expectation is the only check.
    if (!pattern::re2_expresses_exactly(c.hir)) continue;
    for (const auto& k : c.keys) EXPECT_EQ(m.matches(k), re2_search(c.hir, k)) << k;
  }
}

TEST(Re2Translation, WritesOnlyWhatRe2ImplementsExactly) {
  struct Case {
    Hir hir;
    const char* expression;
  };
  std::vector<Case> cases;
  // A dot in a literal is escaped, and the dot class is spelled out as code point ranges, so the
  // result does not depend on how RE2 itself reads a dot.
  cases.push_back({whole({lit(U"a.b"), dot_star()}),
                   "\\Aa\\.b(?:[\\x{0}-\\x{9}\\x{B}-\\x{D7FF}\\x{E000}-\\x{10FFFF}])*\\z"});
  // Non-ASCII characters and the space are written as hexadecimal escapes, and line anchors switch
  // on m just for themselves.
  cases.push_back({cat({look(Look::StartLine), lit(U"é日 "), look(Look::EndLine)}),
                   "(?m:^)\\x{E9}\\x{65E5}\\x{20}(?m:$)"});
  // The capture turns into a plain (?:...) group, and the empty branch is written out as (?:).
  cases.push_back({cat({look(Look::WordAscii), group(alt({lit(U"ab"), empty()})),
                        look(Look::NotWordAscii)}),
                   "\\b(?:(?:ab|(?:)))\\B"});
  cases.push_back({rep(lit(U"ab"), 0, 1, false), "(?:ab)??"});
  // The required copies and the optional ones are written separately: 2 required, then 5 - 2 = 3
  // optional.
  cases.push_back({rep(lit(U"a"), 2, 5), "(?:a){2}(?:a){0,3}"});
  // RE2 refuses a count above 1000, so 2500 copies are written as 1000 + 1000 + 500. An open-ended
  // count puts a star after its required copies.
  cases.push_back({rep(lit(U"a"), 2500, 2500), "(?:a){1000}(?:a){1000}(?:a){500}"});
  cases.push_back({rep(lit(U"a"), 1500, kUnbounded), "(?:a){1000}(?:a){500}(?:a)*"});
  // Nested counts: RE2 allows a product of at most 1000, so the inner count is split too.
  cases.push_back({rep(rep(lit(U"a"), 3, 3), 500, 500), "(?:(?:a){2}(?:a)){500}"});
  // Comparing the text alone would not show that RE2 accepts it, so each expression is compiled
  // too.
  for (const auto& c : cases) {
    const auto expression = pattern::to_re2_expression(c.hir);
    ASSERT_TRUE(expression.has_value());
    EXPECT_EQ(*expression, c.expression);
    RE2 re(*expression, pattern::re2_options());
    EXPECT_TRUE(re.ok()) << re.error();
  }
  // A Unicode boundary makes the whole tree untranslatable, even when it is buried in a group that
  // may be skipped.
  EXPECT_FALSE(pattern::to_re2_expression(cat({lit(U"a"), look(Look::WordUnicode)})));
  EXPECT_FALSE(pattern::to_re2_expression(rep(group(look(Look::NotWordUnicode)), 0, 1)));
  // An optional count beyond what RE2 takes whole, alone or inside another count, would be a
  // chain of counts that reads a run of copies in many ways.
  EXPECT_FALSE(pattern::to_re2_expression(rep(lit(U"a"), 0, 1001)));
  // What counts here is the optional part, 2000 - 5 = 1995 copies. In the next case it is 20
  // optional copies repeated 100 times, which makes 2000.
  EXPECT_FALSE(pattern::to_re2_expression(rep(lit(U"a"), 5, 2000)));
  EXPECT_FALSE(pattern::to_re2_expression(rep(group(rep(lit(U"a"), 0, 20)), 100, 100)));
}

// Checks each count at its edges and one step outside them, with the Pike VM as a second opinion
// on every length tried.
TEST(Re2Translation, LargeAndNestedCountsMatchExactlyTheirLengths) {
  struct Case {
    Hir hir;
    std::size_t min;
    std::size_t max;  // SIZE_MAX: unbounded
    const char* engine;
  };
  std::vector<Case> cases;
  cases.push_back({rep(lit(U"a"), 2500, 2500), 2500, 2500, "re2"});
  // The optional part is 2002 - 1001 = 1001 copies, one more than RE2 is given, so the Pike VM
  // takes over.
  cases.push_back({rep(lit(U"a"), 1001, 2002), 1001, 2002, "pike"});
  cases.push_back({rep(lit(U"a"), 0, 1500), 0, 1500, "pike"});
  // The optional part is exactly 1000 copies, the largest that stays with RE2.
  cases.push_back({rep(lit(U"a"), 1500, 2500), 1500, 2500, "re2"});
  cases.push_back({rep(lit(U"a"), 1200, kUnbounded), 1200, SIZE_MAX, "re2"});
  cases.push_back({rep(group(rep(lit(U"a"), 100, 100)), 100, 100), 10000, 10000, "re2"});
  cases.push_back({rep(group(rep(lit(U"a"), 1000, 1000)), 3, 3), 3000, 3000, "re2"});
  // Each inner copy has one optional a, so there are 700 in all and RE2 keeps the tree. The next
  // case has 3 * 700 = 2100 and goes to the Pike VM.
  cases.push_back({rep(group(rep(lit(U"a"), 2, 3)), 700, 700), 1400, 2100, "re2"});
  cases.push_back({rep(group(rep(lit(U"a"), 2, 5)), 700, 700), 1400, 3500, "pike"});
  cases.push_back({rep(group(rep(group(rep(lit(U"a"), 20, 20)), 20, 20)), 20, 20), 8000, 8000, "re2"});
  for (const auto& c : cases) {
    // Without the anchors a longer run of a's would also match, through some part of it, and the
    // upper limits could not be tested.
    const Hir h = whole({c.hir});
    const KeyMatcher m = compile_key_matcher(h);
    SCOPED_TRACE(c.min);
    EXPECT_EQ(m.engine(), c.engine);
    const pattern::PikeProgram pike(h);
    // Checks that the chosen engine and the Pike VM agree on n a's, then returns the answer for
    // the caller to judge.
    auto both = [&](std::size_t n) {
      const std::string key(n, 'a');
      EXPECT_EQ(m.matches(key), pike.search(key)) << n;
      return m.matches(key);
    };
    // With a minimum of 0 there is no shorter key, and the unsigned subtraction would wrap to a
    // huge length.
    if (c.min > 0) {
      EXPECT_FALSE(both(c.min - 1));
    }
    EXPECT_TRUE(both(c.min));
    if (c.max != SIZE_MAX) {
      EXPECT_TRUE(both(c.max));
      EXPECT_FALSE(both(c.max + 1));
    } else {
      // An unbounded count has no upper edge to test, so a length well past the minimum stands in
      // for one.
      EXPECT_TRUE(both(c.min + 777));
    }
  }
}

TEST(PikeVm, UnicodeWordBoundariesSeeScalarValues) {
  const CodePointSet letters = {{U'a', U'z'}, {0xE9, 0xE9}};
  struct Case {
    const char* shown;
    Hir hir;
    std::vector<std::string> keys;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  // For Unicode, é is a word character, so no boundary lies between a and é. For ASCII it is not,
  // so the (?-u) case further down finds one there.
  cases.push_back({"^a\\bé$", whole({lit(U"a"), look(Look::WordUnicode), lit(U"é")}),
                   {"aé"}, {}});
  cases.push_back({"^a\\Bé$", whole({lit(U"a"), look(Look::NotWordUnicode), lit(U"é")}),
                   {"aé"}, {"aé"}});
  cases.push_back({"(?-u)^a\\bé$", whole({lit(U"a"), look(Look::WordAscii), lit(U"é")}),
                   {"aé"}, {"aé"}});
  // The character before é decides: x and 日 are word characters and leave no boundary, while a
  // space, a hyphen or the start of the key gives one.
  cases.push_back({"\\bé", cat({look(Look::WordUnicode), lit(U"é")}),
                   {"é", "xé", " é", "日é", "-é"}, {"é", " é", "-é"}});
  cases.push_back({"é\\b", cat({lit(U"é"), look(Look::WordUnicode)}),
                   {"é", "éa", "é.", "é日"}, {"é", "é."}});
  cases.push_back({"\\b[a-zé]+\\b (whole words)",
                   cat({look(Look::WordUnicode), rep(cls(letters), 1, kUnbounded),
                        look(Look::WordUnicode)}),
                   {"café", "x", "", " ", "日本"}, {"café", "x"}});
  // In the empty key neither side of the only position is a word character, so it is not a
  // boundary and \B holds.
  cases.push_back({"^\\B$", whole({look(Look::NotWordUnicode)}), {"", "a"}, {""}});
  // RE2 would see an ASCII \B between the two bytes of é.
  cases.push_back({"(?-u)\\B", look(Look::NotWordAscii), {"_éa", "é", "", "ab", "a b"},
                   {"é", "", "ab"}});
  // In "_éa" each position between characters, and each end, has an ASCII word character on
  // exactly one side, so \B holds nowhere. "x" matches through its literal branch.
  cases.push_back({"(?-u)x|\\B", alt({lit(U"x"), look(Look::NotWordAscii)}), {"_éa", "x"},
                   {"x"}});
  // A malformed or truncated byte counts as a non-word character, so a boundary follows the a. The
  // complete sequence \xC3\xA9 is é, a word character, and removes it.
  cases.push_back({"\\b on a malformed byte", cat({lit(U"a"), look(Look::WordUnicode)}),
                   {"a\xFF", "a\xC3", "a\xC3\xA9"}, {"a\xFF", "a\xC3"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const KeyMatcher m = compile_key_matcher(c.hir);
    // Cases with only ASCII boundaries may still go to RE2, so the expected engine is worked out
    // per tree.
    EXPECT_EQ(m.engine(), pattern::re2_expresses_exactly(c.hir) ? "re2" : "pike");
    EXPECT_EQ(selected(m, c.keys), c.expected);
  }
}

// Random trees over a small alphabet, and random keys over the same alphabet, so that
// matches are frequent; every construct RE2 can run is drawn.
class Generator {
 public:
  // A fixed seed makes a failure repeatable. The standard does not fix how
  // uniform_int_distribution maps numbers, so another standard library may draw different trees.
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // At depth 0 only the four leaf kinds can be drawn, and each level passes on depth - 1, so the
  // recursion ends. Repeats and concatenations each take two of the ten picks and so come up more
  // often.
  Hir tree(int depth) {
    const int pick = depth <= 0 ? below(4) : below(10);
    switch (pick) {
      case 0: return lit(std::u32string(1, unit()) + (coin() ? std::u32string(1, unit()) : U""));
      case 1: return cls(set());
      case 2: return look(kLooks[below(6)]);
      case 3: return below(3) == 0 ? empty() : cls(kDot);
      case 4:
      case 5: {
        // The minimum is 0 to 2 and the maximum is either unbounded or up to 2 above it, so max is
        // never below min. A count of {0,0} can occur.
        const std::uint32_t min = below(3);
        const std::uint32_t max = coin() ? kUnbounded : min + below(3);
        return rep(tree(depth - 1), min, max, coin());
      }
      case 6: return group(tree(depth - 1));
      case 7: return alt({tree(depth - 1), tree(depth - 1)});
      default: return cat({tree(depth - 1), tree(depth - 1), tree(depth - 1)});
    }
  }

  // Keys have 0 to 7 characters, drawn from the same seven that unit() uses for literals. The two
  // lists must stay alike, or matches become rare.
  std::string key() {
    std::string out;
    for (std::uint32_t n = below(8); n > 0; --n) {
      const std::string_view units[] = {"a", "b", "é", "\n", " ", "日", "_"};
      out += units[below(7)];
    }
    return out;
  }

 private:
  // The Unicode boundaries are left out because RE2 cannot express them, which would leave nothing
  // to compare with.
  static constexpr Look kLooks[] = {Look::StartText, Look::EndText,  Look::StartLine,
                                    Look::EndLine,   Look::WordAscii, Look::NotWordAscii};
  // Returns 0 to n - 1. n must be at least 1, since n - 1 would wrap for 0.
  std::uint32_t below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }
  bool coin() { return below(2) == 0; }
  char32_t unit() {
    const char32_t units[] = {U'a', U'b', 0xE9, U'\n', U' ', 0x65E5, U'_'};
    return units[below(7)];
  }
  // The ranges cross places where the UTF-8 length changes, such as b to é from one byte to two.
  // The last set is every scalar value but b.
  CodePointSet set() {
    const CodePointSet sets[] = {
        {{U'a', U'b'}},
        {{U'\n', U'\n'}, {U'a', U'a'}},
        {{U'b', 0xE9}},
        {{0x80, 0x10FFFF}},
        {{0, U'a'}, {U'c', 0xD7FF}, {0xE000, 0x10FFFF}},
    };
    return sets[below(5)];
  }
  std::mt19937 rng_;
};

// RE2 serves as the reference for up to 1500 trees with 20 keys each. ASSERT stops at the first
// disagreement and prints the expression and the key that reproduce it.
TEST(PikeVm, AgreesWithRe2OnGeneratedPatternsAndKeys) {
  Generator gen(20240611);
  for (int t = 0; t < 1500; ++t) {
    const Hir h = gen.tree(4);
    const auto expression = pattern::to_re2_expression(h);
    if (!expression) continue;  // an ASCII \B that RE2 would test inside characters
    RE2 re(*expression, pattern::re2_options());
    ASSERT_TRUE(re.ok()) << re.error() << " in " << *expression;
    const pattern::PikeProgram pike(h);
    const KeyMatcher m = compile_key_matcher(h);
    for (int k = 0; k < 20; ++k) {
      const std::string key = gen.key();
      const bool expected = RE2::PartialMatch(key, re);
      ASSERT_EQ(pike.search(key), expected) << *expression << " on \"" << key << "\"";
      ASSERT_EQ(m.matches(key), expected) << *expression << " on \"" << key << "\"";
    }
  }
}

TEST(PikeVm, ASearchLeavesNothingBehindForTheNext) {
  // A search that matches stops with threads still live, and one that fails may end with
  // some; a program used for many keys must start each one afresh.
  const pattern::PikeProgram pike(cat({look(Look::WordUnicode), lit(U"ab"),
                                       alt({lit(U"c"), lit(U"cd")}), look(Look::WordUnicode)}));
  // "abcd" needs the second branch, because after abc the d leaves no boundary, and "abcx" fails
  // both branches. Matches and failures alternate so that each kind of search follows the other.
  const struct {
    const char* key;
    bool expected;
  } cases[] = {
      {"abc", true}, {"ab", false},   {"abcd", true}, {"abcx", false},
      {"", false},   {"x abc", true}, {"c", false},   {"abcdd", false},
  };
  // The second round runs the first key after a finished search as well, and every answer must
  // come out the same again.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) EXPECT_EQ(pike.search(c.key), c.expected) << c.key;
  }
}

TEST(KeyMatcher, NestedStarsOverALongKeyDoNotBacktrack) {
  // ^(a*)*b$ over 100,000 a's, with and without the final b.
  const Hir h = whole({rep(group(rep(lit(U"a"), 0, kUnbounded)), 0, kUnbounded), lit(U"b")});
  // The key without b is the hard one: a backtracking engine would try every way of sharing the
  // a's between the two stars before giving up. No time limit is set, so such an engine would show
  // up as a hanging test.
  const std::string as(100000, 'a');
  const KeyMatcher m = compile_key_matcher(h);
  EXPECT_FALSE(m.matches(as));
  EXPECT_TRUE(m.matches(as + "b"));
  // Runs the Pike VM directly, whichever engine the matcher above has chosen.
  const pattern::PikeProgram pike(h);
  EXPECT_FALSE(pike.search(as));
  EXPECT_TRUE(pike.search(as + "b"));
  // The same through the Pike VM, which a Unicode boundary makes the engine.
  const Hir bounded = whole({rep(group(rep(lit(U"a"), 0, kUnbounded)), 0, kUnbounded), lit(U"b"),
                             look(Look::WordUnicode)});
  const KeyMatcher w = compile_key_matcher(bounded);
  EXPECT_EQ(w.engine(), "pike");
  EXPECT_FALSE(w.matches(as));
  EXPECT_TRUE(w.matches(as + "b"));
}

TEST(PikeVm, NestedPlusesKeepOneCopyOfTheirBody) {
  // x+ nested 40 deep, ending at a Unicode boundary so that the Pike VM runs it. Each level
  // must hold its body once; two copies per level would make 2^40 instructions.
  Hir h = lit(U"x");
  // Each round moves the tree into a new parent, so the tree holds a single x and only 40 repeat
  // nodes. Any doubling could come only from compiling it.
  for (int depth = 0; depth < 40; ++depth) h = rep(std::move(h), 1, kUnbounded);
  const KeyMatcher m = compile_key_matcher(whole({std::move(h), look(Look::WordUnicode)}));
  EXPECT_EQ(m.engine(), "pike");
  EXPECT_TRUE(m.matches("x"));
  EXPECT_TRUE(m.matches("xxxx"));
  // Every level needs at least one copy, so the nested pluses together still require one x.
  EXPECT_FALSE(m.matches(""));
  EXPECT_FALSE(m.matches("xxy"));
  // At least two, then any number: the copies before the loop still count.
  const KeyMatcher two = compile_key_matcher(whole({rep(lit(U"ab"), 2, kUnbounded), look(Look::WordUnicode)}));
  // One copy is too few, and the half copy at the end of "ababa" must not count as a third.
  EXPECT_FALSE(two.matches("ab"));
  EXPECT_TRUE(two.matches("abab"));
  EXPECT_TRUE(two.matches("ababab"));
  EXPECT_FALSE(two.matches("ababa"));
}

}  // namespace
}  // namespace tarnwell

// ---- Whole patterns, through the parser.

namespace tarnwell {
namespace {

using test::Json;

// An absent or non-array value has an empty array member, so it gives an empty list.
std::vector<std::string> texts(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array.array) out.push_back(item.string);
  return out;
}

// A pattern that fails to compile is recorded as a failure, then replaced by a matcher for the
// empty key alone, so the caller's remaining cases still run.
KeyMatcher compiled(std::string_view pattern) {
  auto m = compile_key_pattern(pattern);
  EXPECT_TRUE(m.has_value()) << pattern << ": " << (m ? "" : m.error().message);
  if (!m) return compile_key_matcher(whole({}));
  return std::move(*m);
}

TEST(KeyPatternMatching, ExamplesFileSelections) {
  // Copied, not bound to a reference: operator[] returns a reference into the temporary that
  // load_pattern_examples made, which is gone after this statement.
  const Json examples = test::load_pattern_examples()["examples"];
  ASSERT_FALSE(examples.array.empty()) << "test/fixtures/pattern-examples.json";
  int selecting = 0;
  for (const Json& e : examples.array) {
    const std::string& pattern = e["pattern"].string;
    SCOPED_TRACE(pattern);
    // The translation is checked for refused patterns too, before they are skipped below.
    EXPECT_EQ(translate_key_pattern(pattern), e["expression"].string);
    if (!e["expected"].has("matches")) continue;  // refusals belong to the parser's tests
    ++selecting;
    const KeyMatcher m = compiled(pattern);
    auto expected = texts(e["expected"]["matches"]);
    auto got = selected(m, texts(e["keys"]));
    // Both lists are sorted because the file need not list its matches in key order. A duplicate
    // still counts.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << "engine " << m.engine();
  }
  // Fails if no example lists matches, since the loop would then have compared no selections.
  EXPECT_GT(selecting, 0);
}

struct PatternCase {
  const char* pattern;
  std::vector<std::string> keys;
  std::vector<std::string> expected;
  const char* engine = nullptr;  // when it matters which engine decides
};

// Keys are compared in the order given, so each expected list must follow the order of its keys.
void check_patterns(const std::vector<PatternCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const KeyMatcher m = compiled(c.pattern);
    EXPECT_EQ(selected(m, c.keys), c.expected) << "engine " << m.engine();
    if (c.engine != nullptr) {
      EXPECT_EQ(m.engine(), c.engine);
    }
  }
}

// Patterns are written in the key dialect, where a * turns into .* even after a backslash. So a\*
// becomes a\.*, an a followed by any number of literal dots, which accepts "a.." but not "a*".
TEST(KeyPatternMatching, CommonStorePatternsTakeTheFastPaths) {
  check_patterns({
      {"", {"", "a"}, {""}, "equality"},
      {"user:42", {"user:42", "user:4", "user:42\n"}, {"user:42"}, "equality"},
      {"*", {"", "é", "a\nb"}, {"", "é"}, "glob"},
      {"user:*", {"user:", "user:é", "users:", "user:\n"}, {"user:", "user:é"}, "glob"},
      {"pad:*:revs:*", {"pad:a:revs:1", "pad:a:rev:1"}, {"pad:a:revs:1"}, "glob"},
      {"*:suffix", {"a:suffix", ":suffix", "suffix"}, {"a:suffix", ":suffix"}, "glob"},
      {"(?s)a*", {"a\nb", "b"}, {"a\nb"}, "glob"},
      {"a\\*", {"a", "a.", "a..", "a*"}, {"a", "a.", "a.."}, "re2"},
      {"a+", {"a", "aa", "", "ab"}, {"a", "aa"}, "re2"},
  });
}

// A prefix may be shorter than what the selected keys share, but not longer. In "ab?c*" the b is
// optional, so only "a" is certain, and "a(b|c)*" stops before its group.
TEST(KeyPatternMatching, LiteralPrefixIsWhatEverySelectedKeyBeginsWith) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"pad:abc:*", "pad:abc:"},
      {"key:01*", "key:01"},
      {"user:42", "user:42"},          // a whole key
      {"", ""},
      {"*", ""},
      {"*:x", ""},
      {"é日*", "é日"},                 // multi-byte characters, as their UTF-8 bytes
      {"ab+*", "a"},                   // the repeated b is not required twice
      {"ab?c*", "a"},
      {"a(b|c)*", "a"},
      {"a|b*", ""},                    // an alternation at the top
      {"(?i)ab*", ""},                 // case-insensitive letters are classes
      {"(?i)1a*", "1"},
      {"(?m)^ab*", ""},                // ^ under m can match after a line feed
      {"x\\d*", "x"},
      {"ab\\b*", "ab"},
  };
  for (const auto& [pattern, prefix] : cases) {
    SCOPED_TRACE(pattern);
    EXPECT_EQ(compiled(pattern).literal_prefix(), prefix);
  }
  // Sound over the examples file: no selected key lacks the prefix.
  const Json examples = test::load_pattern_examples()["examples"];
  for (const Json& e : examples.array) {
    if (!e["expected"].has("matches")) continue;
    const KeyMatcher m = compiled(e["pattern"].string);
    for (const std::string& key : selected(m, texts(e["keys"]))) {
      // One selected key without the prefix would prove it wrong, as a prefix check would then
      // refuse a key that the pattern accepts.
      EXPECT_TRUE(key.starts_with(m.literal_prefix())) << e["pattern"].string << " / " << key;
    }
  }
}

TEST(KeyPatternMatching, UnicodeClassesOverNonAsciiKeys) {
  check_patterns({
      {".", {"é", "😀", "日", "\n", "ab", "\xC3"}, {"é", "😀", "日"}},
      {"\\d+", {"42", "٣٤", "３", "²", "x"}, {"42", "٣٤", "３"}},
      {"\\D", {"a", "٣", "²"}, {"a", "²"}},
      {"\\s", {" ", "\u2003", "\u3000", "\n", "x", "\u200b"}, {" ", "\u2003", "\u3000", "\n"}},
      {"\\S", {" ", "é"}, {"é"}},
      {"\\w+",
       {"café", "日本語", "a_b", "a-b", "x\u0301", "\u2460"},
       {"café", "日本語", "a_b", "x\u0301"}},
      {"\\W", {"-", "é", "€"}, {"-", "€"}},
      {"\\pL+", {"Ωmega", "ab1"}, {"Ωmega"}},
      {"\\p{Lu}", {"É", "é", "Σ", "σ"}, {"É", "Σ"}},
      {"\\P{Greek}", {"α", "a"}, {"a"}},
      {"\\p{Han}+", {"日本", "", "日a"}, {"日本"}},
      {"[α-ω]", {"α", "ω", "β", "Α", "a"}, {"α", "ω", "β"}},
      {"[^a]", {"a", "é", "😀", "\n"}, {"é", "😀", "\n"}},
      {"[[:alpha:]]", {"a", "é"}, {"a"}},
      {"[\\w&&\\p{Greek}]", {"α", "a", "·"}, {"α"}},
      {"\\x{1F600}", {"😀", "😁"}, {"😀"}},
  });
}

TEST(KeyPatternMatching, EachFlag) {
  check_patterns({
      // i: simple case folding, beyond ASCII
      {"(?i)k", {"k", "K", "\u212A", "x"}, {"k", "K", "\u212A"}},
      {"(?i)σ*", {"Σσς", "x"}, {"Σσς"}},
      {"(?i:a)b", {"Ab", "AB"}, {"Ab"}},
      // both sides of a set operation are folded before it applies
      {"(?i)[A-Z--k]", {"a", "k", "K", "\u212A"}, {"a"}},
      {"(?i-u)[A-Z--k]", {"a", "k", "K"}, {"a"}},
      // m: ^ and $ at line boundaries too
      {"(?m)a", {"a", "a\nb", "ba"}, {"a", "a\nb"}},
      {"(?m)*\n^b", {"a\nb", "a\nb\nc", "a\nxb", "ab"}, {"a\nb", "a\nb\nc"}},
      {"*\n^b", {"a\nb"}, {}},
      {"(?m)a$\n^b", {"a\nb", "xa\nb"}, {"a\nb"}},
      // s: . matches a line feed
      {"(?s)a.b", {"a\nb", "axb", "ab"}, {"a\nb", "axb"}},
      {"(?s)a*", {"a\n\n", "b"}, {"a\n\n"}},
      // U: greediness swapped, the same keys selected
      {"(?U)a+b", {"aab", "b"}, {"aab"}},
      // u off: ASCII classes and boundaries
      {"(?-u)\\w+", {"abc", "é"}, {"abc"}},
      {"(?-u:\\d)", {"7", "٣"}, {"7"}},
      {"a(?-u:\\b)é", {"aé"}, {"aé"}, "re2"},
      {"a\\bé", {"aé"}, {}, "pike"},
      {"a\\Bé", {"aé"}, {"aé"}, "pike"},
      {"*\\bend", {"the end", "theend", "é end", "éend"}, {"the end", "é end"}, "pike"},
      // x: white space and comments ignored, inside classes too; an escaped space stays
      {"(?x) a b  # comment\n c", {"abc", "a b c"}, {"abc"}},
      {"(?x)[a b]", {"a", "b", " "}, {"a", "b"}},
      {"(?x)[ ^a]", {"a", "b", " ", "^"}, {"b", " ", "^"}},
      {"(?x)[a-\n z]", {"a", "m", "z", "-", " ", "\n"}, {"a", "m", "z"}},
      {"(?x)[a#c\n]", {"a", "c", "#"}, {"a"}},
      {"(?x)[\\ \\x20]", {" ", "x"}, {" "}},
  });
}

TEST(KeyPatternMatching, SearchSemanticsOfTheTranslatedExpression) {
  // Without a group the added anchors split between the branches, while (a|b) keeps both for each
  // branch and refuses "ab". The last two patterns accept every key: a|* ends in .*$, which can
  // match after the last line feed, and x| leaves a bare $ as its second branch.
  check_patterns({
      // ^a|b$: starts with a, or ends with b
      {"a|b",
       {"a", "b", "axx", "xxb", "xax", "ab", "x\na", "b\nx"},
       {"a", "b", "axx", "xxb", "ab"}},
      {"(a|b)", {"a", "b", "ab"}, {"a", "b"}},
      {"a|*", {"", "xyz", "x\ny", "a\ny"}, {"", "xyz", "x\ny", "a\ny"}},
      {"x|", {"x", "xz", "zz"}, {"x", "xz", "zz"}},
  });
}

TEST(KeyPatternMatching, LargestAcceptedCountsStillRunInRe2) {
  // The first two ask for the same 100,000 copies, once directly and once as 1000 * 100. All the
  // counts are exact, so no optional copies push them to the Pike VM.
  for (const char* pattern : {"a{100000}", "(a{1000}){100}", "\\w{100}", "[a-z]{5000}x"}) {
    SCOPED_TRACE(pattern);
    const KeyMatcher m = compiled(pattern);
    EXPECT_EQ(m.engine(), "re2");
  }
  // One a more or fewer must fail, which shows that splitting the count into pieces loses and adds
  // no copy.
  const KeyMatcher m = compiled("a{100000}");
  EXPECT_TRUE(m.matches(std::string(100000, 'a')));
  EXPECT_FALSE(m.matches(std::string(99999, 'a')));
  EXPECT_FALSE(m.matches(std::string(100001, 'a')));
}

TEST(KeyPatternMatching, NestedStarsOverALongKey) {
  const std::string as(100000, 'a');
  // Every * of a pattern is .*, so the exploding shapes are written with +.
  for (const char* pattern : {"(a+)+b", "(a|aa)+b", "(a+)+b\\b"}) {
    SCOPED_TRACE(pattern);
    const KeyMatcher m = compiled(pattern);
    EXPECT_FALSE(m.matches(as));
    EXPECT_TRUE(m.matches(as + "b"));
  }
}

}  // namespace
}  // namespace tarnwell
