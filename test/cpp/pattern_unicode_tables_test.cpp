// The Unicode tables: Perl classes, named properties, simple case folding and set operations.
#include <gtest/gtest.h>

#include "pattern/unicode_tables.h"

namespace tarnwell::pattern {
namespace {

TEST(PatternUnicodeTables, PerlClasses) {
  // Each row is checked against all three sets, so a false is a tested exclusion: U+00B2 and
  // U+00BD are numeric yet neither digit nor word, and U+200B is not a space despite its name,
  // zero width space.
  struct Case {
    char32_t c;
    bool word, digit, space;
  } cases[] = {
      {U'a', true, false, false},      {U'_', true, false, false},
      {U'\u00E9', true, false, false}, {U'\u65E5', true, false, false},
      {U'\u0301', true, false, false},  // combining mark
      {U'\u200D', true, false, false},  // zero width joiner
      {U'\u203F', true, false, false},  // connector punctuation
      {U'\u2167', true, false, false},  // letter number, alphabetic
      {U'\u24B6', true, false, false},  // circled letter, alphabetic
      {U'\u02B0', true, false, false},  // modifier letter
      {U'-', false, false, false},     {U'\u00B2', false, false, false},
      {U'7', true, true, false},       {U'\u0663', true, true, false},
      {U'\uFF13', true, true, false},  {U'\u00BD', false, false, false},
      {U' ', false, false, true},      {U'\u00A0', false, false, true},
      {U'\u2028', false, false, true}, {U'\u200B', false, false, false},
  };
  for (const Case& c : cases) {
    // The cast makes the trace print the code point as a plain number, so a failure can be matched
    // to its row.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(set_contains(unicode_word_set(), c.c), c.word);
    EXPECT_EQ(set_contains(unicode_digit_set(), c.c), c.digit);
    EXPECT_EQ(set_contains(unicode_space_set(), c.c), c.space);
  }
}

TEST(PatternUnicodeTables, NamedProperties) {
  // The set found for a name must hold `in` and must not hold `out`. Long, short, lower-case and
  // "is"-prefixed spellings all have to resolve.
  struct Case {
    const char* name;
    char32_t in, out;
  } found[] = {
      {"L", U'a', U'1'},          {"Lu", U'A', U'a'},         {"Letter", U'\u65E5', U'1'},
      {"uppercase letter", U'A', U'a'}, {"Greek", U'\u03A9', U'a'}, {"isGreek", U'\u03A9', U'a'},
      {"Alphabetic", U'\u2167', U'1'}, {"White_Space", U' ', U'a'}, {"space", U'\t', U'a'},
      {"Uppercase", U'\u24B6', U'a'}, {"Lowercase", U'\u02B0', U'A'}, {"sc", U'$', U'a'},
      {"Any", U'\U0010FFFF', 0xD800}, {"Cn", U'\U0010FFFF', U'a'}, {"Emoji", U'\U0001F600', U'a'},
  };
  for (const Case& c : found) {
    SCOPED_TRACE(c.name);
    PropertyLookup r = unicode_property(c.name);
    // A failed lookup ends the whole test here, so later rows are not tried.
    ASSERT_EQ(r.outcome, PropertyLookup::Outcome::Found);
    EXPECT_TRUE(set_contains(r.set, c.in));
    EXPECT_FALSE(set_contains(r.set, c.out));
  }
  EXPECT_EQ(unicode_property("Foo").outcome, PropertyLookup::Outcome::PropertyNotFound);
  // Script needs a value, so on its own it gives the same outcome as an unknown name.
  EXPECT_EQ(unicode_property("Script").outcome, PropertyLookup::Outcome::PropertyNotFound);

  auto greek = unicode_property_value("Script", "Greek");
  ASSERT_EQ(greek.outcome, PropertyLookup::Outcome::Found);
  EXPECT_EQ(greek.set, unicode_property("Greek").set);
  // With a value, "sc" means Script, while alone in the table above it names the currency symbols,
  // which hold U'$'.
  EXPECT_EQ(unicode_property_value("sc", "grek").set, greek.set);
  EXPECT_EQ(unicode_property_value("gc", "Lu").set, unicode_property("Lu").set);
  // U+0342 is a combining mark shared between scripts: its Script is Inherited, and only its
  // Script_Extensions list Greek. The pair of checks keeps the two properties from being served by
  // one table.
  EXPECT_TRUE(set_contains(unicode_property_value("scx", "Greek").set, U'\u0342'));
  EXPECT_FALSE(set_contains(greek.set, U'\u0342'));
  EXPECT_TRUE(set_contains(unicode_property_value("age", "1.1").set, U'a'));
  EXPECT_FALSE(set_contains(unicode_property_value("age", "1.1").set, U'\U0001F600'));
  // The outcome tells which half failed: a known property with an unknown value here, an unknown
  // property below.
  EXPECT_EQ(unicode_property_value("Script", "Nope").outcome,
            PropertyLookup::Outcome::ValueNotFound);
  EXPECT_EQ(unicode_property_value("Nope", "Greek").outcome,
            PropertyLookup::Outcome::PropertyNotFound);
}

TEST(PatternUnicodeTables, SimpleCaseFolding) {
  // Ranges include both ends, so a single code point is written as a pair of equal bounds. Folding
  // adds to the set in place and must leave it in ascending order for the comparison to hold:
  // U+004B, U+006B, U+212A.
  CodePointSet k{{U'k', U'k'}};
  add_simple_case_folding(k);
  EXPECT_EQ(k, (CodePointSet{{U'K', U'K'}, {U'k', U'k'}, {U'\u212A', U'\u212A'}}));
  EXPECT_FALSE(has_simple_case_folding(U'\u0138'));
  EXPECT_TRUE(has_simple_case_folding(U'\u212A'));
  // Sigma has two lower-case forms, so starting from U+03C3 must bring in the capital and the
  // final form U+03C2 as well.
  CodePointSet sigma{{U'\u03C3', U'\u03C3'}};
  add_simple_case_folding(sigma);
  EXPECT_TRUE(set_contains(sigma, U'\u03A3'));
  EXPECT_TRUE(set_contains(sigma, U'\u03C2'));
}

TEST(PatternUnicodeTables, SetOperations) {
  const CodePointSet az{{U'a', U'z'}};
  const CodePointSet vowels{{U'a', U'a'}, {U'e', U'e'}, {U'i', U'i'}, {U'o', U'o'}, {U'u', U'u'}};
  EXPECT_EQ(set_intersection(az, vowels), vowels);
  EXPECT_EQ(set_difference(vowels, az), CodePointSet{});
  // b and c lie in both ranges and drop out, leaving a and d as separate ranges.
  EXPECT_EQ(set_symmetric_difference(CodePointSet{{U'a', U'c'}}, CodePointSet{{U'b', U'd'}}),
            (CodePointSet{{U'a', U'a'}, {U'd', U'd'}}));
  // The universe is the Unicode scalar values, so even the complement of nothing has a gap at the
  // surrogates, 0xD800 to 0xDFFF.
  EXPECT_EQ(set_complement(CodePointSet{}), (CodePointSet{{0, 0xD7FF}, {0xE000, 0x10FFFF}}));
  EXPECT_EQ(set_complement(set_complement(az)), az);
  // Unsorted input covers three cases: {1, 6} and {5, 9} overlap and become {1, 9}, {10, 10} only
  // touches that and still joins it, and {0xD000, 0xE100} is split around the surrogates.
  CodePointSet messy{{5, 9}, {0xD000, 0xE100}, {1, 6}, {10, 10}};
  canonicalize(messy);
  EXPECT_EQ(messy, (CodePointSet{{1, 10}, {0xD000, 0xD7FF}, {0xE000, 0xE100}}));
}

}  // namespace
}  // namespace tarnwell::pattern
