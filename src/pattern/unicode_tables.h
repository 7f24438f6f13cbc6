// Unicode sets of the key-pattern dialect: general categories, scripts, binary
// properties, the Perl classes and simple case folding, from generated tables, plus the
// set operations that classes are built with.
#pragma once

#include <string>
#include <string_view>

#include "pattern/hir.h"

namespace tarnwell::pattern {

// ---- Set operations. Every result is canonical: sorted, merged, without surrogates.

// Sorts and merges arbitrary ranges (lo <= hi each) and cuts out surrogates.
void canonicalize(CodePointSet& set);
CodePointSet set_union(const CodePointSet& a, const CodePointSet& b);
CodePointSet set_intersection(const CodePointSet& a, const CodePointSet& b);
CodePointSet set_difference(const CodePointSet& a, const CodePointSet& b);
CodePointSet set_symmetric_difference(const CodePointSet& a, const CodePointSet& b);
// Every scalar value not in `a`.
CodePointSet set_complement(const CodePointSet& a);
bool set_contains(const CodePointSet& set, char32_t c);

// ---- Fixed sets.

// Perl \w: Alphabetic, marks, decimal numbers, connector punctuation, Join_Control.
const CodePointSet& unicode_word_set();
// Perl \d: decimal numbers (Nd).
const CodePointSet& unicode_digit_set();
// Perl \s: White_Space.
const CodePointSet& unicode_space_set();

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// Alphabetic or a number (general category N).
bool is_alphanumeric(char32_t c);

// ---- Named sets of \p{...}.

struct PropertyLookup {
  enum class Outcome { Found, PropertyNotFound, ValueNotFound };
  Outcome outcome = Outcome::PropertyNotFound;
  CodePointSet set;
};

// \pX and \p{name}: a binary property, a general category or a script, in that order.
// Names compare ignoring case, spaces, '_', '-' and an "is" prefix.
PropertyLookup unicode_property(std::string_view name);
// \p{property=value}: General_Category, Script, Script_Extensions or Age.
PropertyLookup unicode_property_value(std::string_view property, std::string_view value);
// The form of a property name or value that the lookups above compare: two names with
// the same form name the same set.
std::string normalize_property_name(std::string_view name);

// ---- Simple case folding.

// Adds to `set` every code point that simple case folding makes equivalent to a member.
void add_simple_case_folding(CodePointSet& set);
// Whether `c` has any other code point in its simple case folding class.
bool has_simple_case_folding(char32_t c);

}  // namespace tarnwell::pattern
