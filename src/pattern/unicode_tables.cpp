// Lookups over the generated Unicode tables, and code point set operations.
#include "pattern/unicode_tables.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnwell::pattern {
namespace {

// Resolves Unicode property, category, script and age names to sets of code points, and supplies
// the set algebra and simple case folding used on them. A name is normalized, mapped through an
// alias table to its canonical spelling, and looked up in a table of sets whose ranges `decode`
// unpacks from kRangeData. The set operations expect sorted, disjoint ranges; `canonicalize`
// brings a set into that form and removes surrogates. Fixed sets and the case folding index are
// built on first use and then shared.
struct NamedSet {
  const char* name;
  std::uint32_t offset;  // in ranges
  std::uint32_t count;
};

// `normalized` is the search key, in the form `normalize_name` produces, and `canonical` is the
// spelling used to look up the set itself.
struct Alias {
  const char* normalized;
  const char* canonical;
};

#include "pattern/unicode_data.inc"

constexpr char32_t kMaxScalar = 0x10FFFF;
constexpr char32_t kSurrogateLo = 0xD800;
constexpr char32_t kSurrogateHi = 0xDFFF;

// Ranges are stored as pairs: the gap since the previous range, then the length less one. The
// pairs (65, 25) and (6, 25) decode to 65..90 and 97..122, since 90 + 1 + 6 = 97.
CodePointSet decode(const NamedSet& entry) {
  CodePointSet set;
  set.reserve(entry.count);
  // Starting at -1 makes the first gap the first low bound itself, which needs a signed type.
  std::int64_t prev = -1;
  for (std::uint32_t i = 0; i < entry.count; ++i) {
    // `offset` counts ranges, and each range takes two entries, hence the doubling.
    const std::uint32_t gap = kRangeData[2 * (entry.offset + i)];
    const std::uint32_t len = kRangeData[2 * (entry.offset + i) + 1];
    const auto lo = static_cast<char32_t>(prev + 1 + gap);
    const auto hi = static_cast<char32_t>(lo + len);
    set.push_back({lo, hi});
    prev = hi;
  }
  return set;
}

// Binary search, so the table must be sorted bytewise by the key used here: `normalized` for an
// Alias, `name` for a NamedSet. Gives null when the key is absent.
template <class T, std::size_t N>
const T* find_by_name(const T (&table)[N], std::string_view key) {
  auto name_of = [](const T& e) -> std::string_view {
    if constexpr (std::is_same_v<T, Alias>) {
      return e.normalized;
    } else {
      return e.name;
    }
  };
  const T* it = std::lower_bound(std::begin(table), std::end(table), key,
                                 [&](const T& e, std::string_view k) { return name_of(e) < k; });
  if (it != std::end(table) && name_of(*it) == key) return it;
  return nullptr;
}

template <std::size_t N>
const char* canonical(const Alias (&table)[N], std::string_view normalized) {
  const Alias* a = find_by_name(table, normalized);
  return a ? a->canonical : nullptr;
}

template <std::size_t N>
std::optional<CodePointSet> named_set(const NamedSet (&table)[N], std::string_view name) {
  const NamedSet* e = find_by_name(table, name);
  if (!e) return std::nullopt;
  return decode(*e);
}

// Loose matching of property names and values: ASCII case, ' ', '_' and '-' ignored,
// non-ASCII dropped, and an "is" prefix removed.
std::string normalize_name(std::string_view name) {
  // The prefix is tested before separators are dropped, so "Is_Greek" becomes "greek" but
  // "_IsGreek" becomes "isgreek".
  bool is_prefix = false;
  if (name.size() >= 2 && (name[0] == 'i' || name[0] == 'I') && (name[1] == 's' || name[1] == 'S')) {
    is_prefix = true;
    name.remove_prefix(2);
  }
  std::string out;
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == ' ' || b == '_' || b == '-') continue;
    if (b >= 'A' && b <= 'Z') {
      out += static_cast<char>(b + ('a' - 'A'));
    } else if (b <= 0x7F) {
      out += ch;
    }
  }
  // "isc" is an alias of its own (ISO_Comment) that the prefix rule would eat.
  if (is_prefix && out == "c") out = "isc";
  return out;
}

CodePointSet general_category_union(std::initializer_list<const char*> names) {
  CodePointSet out;
  for (const char* n : names) {
    if (auto s = named_set(kGeneralCategories, n)) out.insert(out.end(), s->begin(), s->end());
  }
  // The ranges were appended category by category and are out of order until this call.
  canonicalize(out);
  return out;
}

// A general category by canonical (long) name, groups included.
std::optional<CodePointSet> general_category(std::string_view name) {
  // The complement of nothing is all scalar values: 0..D7FF and E000..10FFFF, as `canonicalize`
  // cuts out the surrogates.
  if (name == "Any") return set_complement(CodePointSet{});
  if (name == "ASCII") return CodePointSet{{0, 0x7F}};
  if (name == "Assigned") return set_complement(*named_set(kGeneralCategories, "Unassigned"));
  if (name == "Letter") {
    return general_category_union({"Uppercase_Letter", "Lowercase_Letter", "Titlecase_Letter",
                                   "Modifier_Letter", "Other_Letter"});
  }
  if (name == "Cased_Letter") {
    return general_category_union({"Uppercase_Letter", "Lowercase_Letter", "Titlecase_Letter"});
  }
  if (name == "Mark") {
    return general_category_union({"Nonspacing_Mark", "Spacing_Mark", "Enclosing_Mark"});
  }
  if (name == "Number") {
    return general_category_union({"Decimal_Number", "Letter_Number", "Other_Number"});
  }
  if (name == "Punctuation") {
    return general_category_union({"Connector_Punctuation", "Dash_Punctuation",
                                   "Open_Punctuation", "Close_Punctuation",
                                   "Initial_Punctuation", "Final_Punctuation",
                                   "Other_Punctuation"});
  }
  if (name == "Symbol") {
    return general_category_union(
        {"Math_Symbol", "Currency_Symbol", "Modifier_Symbol", "Other_Symbol"});
  }
  if (name == "Separator") {
    return general_category_union({"Space_Separator", "Line_Separator", "Paragraph_Separator"});
  }
  if (name == "Other") {
    return general_category_union({"Control", "Format", "Private_Use", "Unassigned"});
  }
  // Sets hold no surrogates, so this is a known category with an empty set, not an unknown value.
  if (name == "Surrogate") return CodePointSet{};
  return named_set(kGeneralCategories, name);
}

const char* canonical_general_category(std::string_view normalized) {
  // These three are answered before the alias table, in the spelling `general_category` compares
  // against.
  if (normalized == "any") return "Any";
  if (normalized == "assigned") return "Assigned";
  if (normalized == "ascii") return "ASCII";
  return canonical(kGeneralCategoryAliases, normalized);
}

PropertyLookup found(CodePointSet set) {
  return {PropertyLookup::Outcome::Found, std::move(set)};
}
PropertyLookup not_found() { return {PropertyLookup::Outcome::PropertyNotFound, {}}; }
PropertyLookup value_not_found() { return {PropertyLookup::Outcome::ValueNotFound, {}}; }

// kCaseFoldClasses is a flat run of records, each a length followed by that many code points. The
// index pairs each member with the start of its record: a first record 2, 41, 61 gives (41, 0) and
// (61, 0), and the next record starts at 3. Sorting by code point allows binary search.
struct CaseFolding {
  std::vector<std::pair<char32_t, std::uint32_t>> index;  // code point -> class start
  CaseFolding() {
    const std::size_t n = std::size(kCaseFoldClasses);
    for (std::size_t i = 0; i < n;) {
      const std::uint32_t len = kCaseFoldClasses[i];
      for (std::uint32_t k = 0; k < len; ++k) {
        index.emplace_back(static_cast<char32_t>(kCaseFoldClasses[i + 1 + k]),
                           static_cast<std::uint32_t>(i));
      }
      i += 1 + len;
    }
    std::sort(index.begin(), index.end());
  }
};

const CaseFolding& case_folding() {
  static const CaseFolding folding;
  return folding;
}

std::optional<CodePointSet> script_extension(const char* script) {
  auto base = named_set(kScripts, script);
  if (!base) return std::nullopt;
  // Code points in the "listed" set lose their plain script here and come back just below if the
  // members table gives them to this script.
  CodePointSet set = set_difference(*base, *named_set(kScriptExtensionListed, "listed"));
  if (auto members = named_set(kScriptExtensionMembers, script)) set = set_union(set, *members);
  return set;
}

// "V<major>_<minor>" as a comparable number.
int age_rank(std::string_view v) {
  int major = 0, minor = 0;
  std::size_t i = 1;
  while (i < v.size() && v[i] != '_') major = major * 10 + (v[i++] - '0');
  for (++i; i < v.size(); ++i) minor = minor * 10 + (v[i] - '0');
  // The scan skips the leading letter and the underscore. "V6_1" ranks 601 and "V10_0" ranks 1000,
  // whereas plain string order would put the latter first. The order holds while minor numbers
  // stay below 100.
  return major * 100 + minor;
}

std::optional<CodePointSet> age(std::string_view version) {
  const int rank = age_rank(version);
  CodePointSet out;
  for (const NamedSet& e : kAges) {
    // Ages are cumulative: a version includes what earlier versions assigned, so each entry of
    // equal or lower rank is added.
    if (age_rank(e.name) <= rank) {
      CodePointSet s = decode(e);
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  canonicalize(out);
  return out;
}

}  // namespace

// ---- Set operations.

void canonicalize(CodePointSet& set) {
  CodePointSet cut;
  cut.reserve(set.size() + 1);
  for (CodePointRange r : set) {
    if (r.hi > kMaxScalar) r.hi = kMaxScalar;
    // Drops reversed ranges and, because the upper end was clamped first, those lying wholly above
    // the last scalar value.
    if (r.lo > r.hi) continue;
    if (r.hi < kSurrogateLo || r.lo > kSurrogateHi) {
      cut.push_back(r);
      continue;
    }
    // A range that spans the surrogates is split around them: D000..E0FF becomes D000..D7FF and
    // E000..E0FF. One inside them adds nothing.
    if (r.lo < kSurrogateLo) cut.push_back({r.lo, kSurrogateLo - 1});
    if (r.hi > kSurrogateHi) cut.push_back({kSurrogateHi + 1, r.hi});
  }
  std::sort(cut.begin(), cut.end(), [](CodePointRange a, CodePointRange b) { return a.lo < b.lo; });
  CodePointSet merged;
  merged.reserve(cut.size());
  for (CodePointRange r : cut) {
    // The + 1 joins neighbours as well as overlaps, so 0..7F and 80..FF become 0..FF. It cannot
    // overflow, since the upper ends were clamped above.
    if (!merged.empty() && r.lo <= merged.back().hi + 1) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  set = std::move(merged);
}

CodePointSet set_union(const CodePointSet& a, const CodePointSet& b) {
  CodePointSet out(a);
  out.insert(out.end(), b.begin(), b.end());
  canonicalize(out);
  return out;
}

CodePointSet set_complement(const CodePointSet& a) {
  CodePointSet out;
  // `next` is the first code point not yet accounted for, which is right only if `a` is sorted and
  // disjoint. For 61..7A the loop adds 0..60 and leaves `next` at 7B. A range ending at 10FFFF
  // leaves no tail to add.
  char32_t next = 0;
  for (CodePointRange r : a) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMaxScalar) out.push_back({next, kMaxScalar});
  // A canonical input leaves the surrogates uncovered, so the gaps collected above include them;
  // they are removed here.
  canonicalize(out);
  return out;
}

CodePointSet set_intersection(const CodePointSet& a, const CodePointSet& b) {
  CodePointSet out;
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t lo = std::max(a[i].lo, b[j].lo);
    const char32_t hi = std::min(a[i].hi, b[j].hi);
    if (lo <= hi) out.push_back({lo, hi});
    // The range that ends first cannot meet anything further in the other set, so that side
    // advances. With 10..20 against 5..12 and 18..30, the second side advances after 10..12, and
    // 10..20 then also yields 18..20. Both inputs must be sorted and disjoint.
    if (a[i].hi < b[j].hi) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

CodePointSet set_difference(const CodePointSet& a, const CodePointSet& b) {
  return set_intersection(a, set_complement(b));
}

CodePointSet set_symmetric_difference(const CodePointSet& a, const CodePointSet& b) {
  return set_difference(set_union(a, b), set_intersection(a, b));
}

bool set_contains(const CodePointSet& set, char32_t c) {
  // Finds the first range starting after `c`; the one before it is the sole candidate. If there is
  // none before it, `c` precedes the whole set.
  auto it = std::upper_bound(set.begin(), set.end(), c,
                             [](char32_t v, CodePointRange r) { return v < r.lo; });
  if (it == set.begin()) return false;
  --it;
  return c <= it->hi;
}

// ---- Fixed sets.

const CodePointSet& unicode_word_set() {
  static const CodePointSet set = [] {
    // The lookups here are dereferenced unchecked, so the generated tables must keep these names.
    CodePointSet s = *named_set(kBinaryProperties, "Alphabetic");
    for (const char* gc : {"Nonspacing_Mark", "Spacing_Mark", "Enclosing_Mark", "Decimal_Number",
                           "Connector_Punctuation"}) {
      s = set_union(s, *named_set(kGeneralCategories, gc));
    }
    return set_union(s, *named_set(kBinaryProperties, "Join_Control"));
  }();
  return set;
}

const CodePointSet& unicode_digit_set() {
  static const CodePointSet set = *named_set(kGeneralCategories, "Decimal_Number");
  return set;
}

const CodePointSet& unicode_space_set() {
  static const CodePointSet set = *named_set(kBinaryProperties, "White_Space");
  return set;
}

bool is_white_space(char32_t c) { return set_contains(unicode_space_set(), c); }

bool is_alphabetic(char32_t c) {
  static const CodePointSet set = *named_set(kBinaryProperties, "Alphabetic");
  return set_contains(set, c);
}

bool is_alphanumeric(char32_t c) {
  // Number also takes in letter numbers and other numbers, so this accepts more than
  // `unicode_digit_set` does.
  static const CodePointSet numbers = *general_category("Number");
  return is_alphabetic(c) || set_contains(numbers, c);
}

// ---- Named sets.

PropertyLookup unicode_property(std::string_view name) {
  const std::string norm = normalize_name(name);
  // "cf", "sc" and "lc" are general categories here, not the properties they also abbreviate.
  if (norm != "cf" && norm != "sc" && norm != "lc") {
    if (const char* prop = canonical(kPropertyAliases, norm)) {
      if (auto set = named_set(kBinaryProperties, prop)) return found(std::move(*set));
      // A property alias without a binary set ends the search here; it is not tried as a category
      // or a script.
      return not_found();
    }
  }
  // Categories come before scripts, so a name found in both alias tables means the category.
  if (const char* gc = canonical_general_category(norm)) {
    if (auto set = general_category(gc)) return found(std::move(*set));
    return value_not_found();
  }
  if (const char* sc = canonical(kScriptAliases, norm)) {
    if (auto set = named_set(kScripts, sc)) return found(std::move(*set));
    return value_not_found();
  }
  return not_found();
}

PropertyLookup unicode_property_value(std::string_view property, std::string_view value) {
  const char* prop = canonical(kPropertyAliases, normalize_name(property));
  if (!prop) return not_found();
  const std::string norm = normalize_name(value);
  const std::string_view p = prop;
  std::optional<CodePointSet> set;
  if (p == "General_Category") {
    if (const char* gc = canonical_general_category(norm)) set = general_category(gc);
  } else if (p == "Script") {
    if (const char* sc = canonical(kScriptAliases, norm)) set = named_set(kScripts, sc);
  } else if (p == "Script_Extensions") {
    if (const char* sc = canonical(kScriptAliases, norm)) set = script_extension(sc);
  } else if (p == "Age") {
    if (const char* v = canonical(kAgeAliases, norm)) set = age(v);
  }
  // Reached both for an unknown value and for a property other than the four above. An unknown
  // property name has already returned PropertyNotFound.
  if (!set) return value_not_found();
  return found(std::move(*set));
}

std::string normalize_property_name(std::string_view name) { return normalize_name(name); }

// ---- Simple case folding.

void add_simple_case_folding(CodePointSet& set) {
  const auto& index = case_folding().index;
  // Additions are collected apart because inserting into `set` during the loop would invalidate
  // its iterators.
  CodePointSet extra;
  for (CodePointRange r : set) {
    auto it = std::lower_bound(index.begin(), index.end(), r.lo,
                               [](const auto& e, char32_t v) { return e.first < v; });
    // Walks just the indexed code points inside the range, so a wide range costs what it holds of
    // them, not its width. Each one adds its whole class, itself included: with a class of 41 and
    // 61, the set 61..61 becomes 41 and 61. `canonicalize` merges the repeats.
    for (; it != index.end() && it->first <= r.hi; ++it) {
      const std::uint32_t start = it->second;
      const std::uint32_t len = kCaseFoldClasses[start];
      for (std::uint32_t k = 0; k < len; ++k) {
        const auto c = static_cast<char32_t>(kCaseFoldClasses[start + 1 + k]);
        extra.push_back({c, c});
      }
    }
  }
  if (extra.empty()) return;
  set.insert(set.end(), extra.begin(), extra.end());
  canonicalize(set);
}

bool has_simple_case_folding(char32_t c) {
  const auto& index = case_folding().index;
  auto it = std::lower_bound(index.begin(), index.end(), c,
                             [](const auto& e, char32_t v) { return e.first < v; });
  // The search stops at the first entry not below `c`, which may belong to a larger code point,
  // hence the equality test.
  return it != index.end() && it->first == c;
}

}  // namespace tarnwell::pattern
