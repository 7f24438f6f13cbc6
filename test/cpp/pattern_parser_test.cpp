// The pattern parser: worked examples, refusals and their spans, the nesting and size limits,
// and how classes, literals, escapes, groups, repetitions and anchors resolve.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "pattern/key_pattern.h"
#include "pattern_examples.h"
#include "pattern/parser.h"
#include "pattern/refusal.h"
#include "pattern/unicode_tables.h"

namespace tarnwell::pattern {
namespace {

using test::Json;
using test::load_pattern_examples;

// Folds both outcomes into one string, so a single comparison covers them: an expression that
// parses gives "(accepted)", and a refused one gives its full rendered text. That text comes from
// render_refusal, which puts a Syntax( ) wrapper around what describe_refusal returns for a syntax
// error.
std::string refusal_of(std::string_view expression) {
  auto r = parse_expression(expression);
  if (r) return "(accepted)";
  return render_refusal(r.error());
}

// ---- The worked examples.

TEST(PatternParser, WorkedExamples) {
  const Json examples = load_pattern_examples()["examples"];
  // With an empty or cut-down example list the loop below would pass without checking anything, so
  // a minimum count is demanded first.
  ASSERT_GE(examples.array.size(), 25u);
  for (const Json& ex : examples.array) {
    const std::string& pattern = ex["pattern"].string;
    SCOPED_TRACE(pattern.substr(0, 60));
    // The two routes to a matcher are held against each other here. The translated text goes to
    // parse_expression, while compile_key_pattern gets the untranslated key pattern and must reach
    // the same outcome, down to the same message when it refuses.
    const std::string expression = translate_key_pattern(pattern);
    EXPECT_EQ(expression, ex["expression"].string);
    auto parsed = parse_expression(expression);
    const Json& expected = ex["expected"];
    if (expected.has("error")) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(render_refusal(parsed.error()), expected["error"].string);
      auto compiled = compile_key_pattern(pattern);
      ASSERT_FALSE(compiled);
      EXPECT_EQ(compiled.error().status, Status::GenericFailure);
      EXPECT_EQ(compiled.error().message, expected["error"].string);
    } else {
      ASSERT_TRUE(parsed) << render_refusal(parsed.error());
      auto compiled = compile_key_pattern(pattern);
      ASSERT_TRUE(compiled);
      std::set<std::string> selected;
      for (const Json& m : expected["matches"].array) selected.insert(m.string);
      for (const Json& key : ex["keys"].array) {
        // Checked in both directions: a key listed under "matches" must be selected, and a key
        // that is not listed there must be rejected.
        EXPECT_EQ(compiled->matches(key.string), selected.count(key.string) == 1) << key.string.substr(0, 40);
      }
    }
  }
}

// ---- Refusals: each kind with its span, in the single-line form.

TEST(PatternParser, RefusalsMarkTheirSpans) {
  // Marks are laid out in code points from the start of the expression, so \é has two marks
  // although it takes three bytes. A refusal may have two spans: in (?P<n>a)(?<n>b) the marks at
  // offsets 4 and 11 point at the first use of the name and at its repetition. A row whose marks
  // read "(accepted)" expects a successful parse, and its reason is ignored.
  struct Case {
    const char* expression;
    const char* marks;  // the line under the expression, without its four-blank indent
    const char* reason;
  } cases[] = {
      {"a(", " ^", "unclosed group"},
      {"(?P<n>a", "^", "unclosed group"},
      {"((a)", "^", "unclosed group"},
      {"a)", " ^", "unopened group"},
      {"a|b)", "   ^", "unopened group"},
      {"(?=a)", "^^^", "look-around, including look-ahead and look-behind, is not supported"},
      {"(?<!a)", "^^^^", "look-around, including look-ahead and look-behind, is not supported"},
      {"(a)\\1", "   ^^", "backreferences are not supported"},
      {"\\Z", "^^", "unrecognized escape sequence"},
      {"\\Q", "^^", "unrecognized escape sequence"},
      {"\\é", "^^", "unrecognized escape sequence"},
      {"\\x{D800}", "   ^^^^", "hexadecimal literal is not a Unicode scalar value"},
      {"\\x{110000}", "   ^^^^^^", "hexadecimal literal is not a Unicode scalar value"},
      {"\\x{FFFFFFFFFF}", "   ^^^^^^^^^^", "hexadecimal literal is not a Unicode scalar value"},
      {"\\uD800", "  ^^^^", "hexadecimal literal is not a Unicode scalar value"},
      {"\\x{}", "  ^^", "hexadecimal literal empty"},
      {"\\xG1", "  ^", "invalid hexadecimal digit"},
      {"\\x{12", "  ^^^", "incomplete escape sequence, reached end of pattern prematurely"},
      {"a\\", " ^", "incomplete escape sequence, reached end of pattern prematurely"},
      {"[z-a]", " ^^^", "invalid character class range, the start must be <= the end"},
      {"(?x)[z - a]", "     ^^^^^", "invalid character class range, the start must be <= the end"},
      {"(?x)[ ]", "    ^^^", "unclosed character class"},
      {"[a-\\d]", "   ^^", "invalid range boundary, must be a literal"},
      {"[\\b]", " ^^", "invalid escape sequence found in character class"},
      {"[a", "^", "unclosed character class"},
      {"[^]a", "^^^", "unclosed character class"},
      {"[a[b]", "^", "unclosed character class"},
      {"[^\\x00-\\x{10FFFF}]", "^^^^^^^^^^^^^^^^^^", "empty character classes are not allowed"},
      {"[a&&b]", "^^^^^^", "empty character classes are not allowed"},
      {"\\P{Any}", "^^^^^^^", "empty character classes are not allowed"},
      {"\\p{Foo}", "^^^^^^^", "Unicode property not found"},
      {"\\pZ\\p{Bar}", "   ^^^^^^^", "Unicode property not found"},
      {"\\p{Script=Foo}", "^^^^^^^^^^^^^^", "Unicode property value not found"},
      {"\\p\\", "  ^", "invalid Unicode character class"},
      {"(?P<n>a)(?<n>b)", "    ^      ^", "duplicate capture group name"},
      {"(?P<>a)", "    ^", "empty capture group name"},
      {"(?P<1>a)", "    ^", "invalid capture group character"},
      {"(?P<a", "    ^", "unclosed capture group name"},
      {"(?ii)", "  ^^", "duplicate flag"},
      {"(?i-i)", "  ^ ^", "duplicate flag"},
      {"(?i--s)", "   ^^", "flag negation operator repeated"},
      {"(?i-)", "   ^", "dangling flag negation operator"},
      {"(?q)", "  ^", "unrecognized flag"},
      {"(?i", "   ^", "expected flag but got end of regex"},
      {"(?)", " ^", "repetition operator missing expression"},
      {"*", "^", "repetition operator missing expression"},
      {"a|*", "  ^", "repetition operator missing expression"},
      {"()+", "(accepted)", ""},
      {"a{2, }", "     ^", "repetition quantifier expects a valid decimal"},
      {"(?i)+", "    ^", "repetition operator missing expression"},
      {"{2}", "^", "repetition operator missing expression"},
      {"a{,3}", "  ^", "repetition quantifier expects a valid decimal"},
      {"a{", " ^", "unclosed counted repetition"},
      {"a{x}", "  ^", "repetition quantifier expects a valid decimal"},
      {"a{2", " ^^", "unclosed counted repetition"},
      {"a{2,3", " ^^^^", "unclosed counted repetition"},
      {"a{2 x}", " ^^^", "unclosed counted repetition"},
      {"a{3,2}", " ^^^^^", "invalid repetition count range, the start must be <= the end"},
      {"a{99999999999}", "  ^^^^^^^^^^^", "decimal literal invalid"},
      {"(?-u:é)", "(accepted)", ""},
      {"(?i-u:é)", "      ^", "Unicode not allowed here"},
      {"(?-u)\\pL", "     ^^^", "Unicode not allowed here"},
      {"(?-u)[é]", "      ^", "Unicode not allowed here"},
      {"(?-u).", "     ^", "pattern can match invalid UTF-8"},
      {"(?-u)\\xFF", "     ^^^^", "pattern can match invalid UTF-8"},
      {"(?-u)\\W", "     ^^", "pattern can match invalid UTF-8"},
      {"(?-u)[^a]", "     ^^^^", "pattern can match invalid UTF-8"},
      {"(?-u)\\B", "     ^^", "pattern can match invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    auto r = parse_expression(c.expression);
    if (std::string_view(c.marks) == "(accepted)") {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, c.reason);
    // Expression and marks get the same four-blank indent, which keeps each mark under its
    // character. The comparison is exact, so blanks after the last mark would fail it too.
    const std::string expected = std::string("regex parse error:\n    ") + c.expression + "\n    " +
                                 c.marks + "\nerror: " + c.reason;
    EXPECT_EQ(describe_refusal(r.error()), expected);
  }
}

TEST(PatternParser, NumberedFormForLineFeeds) {
  // Both spans lie within single lines, so each line gets its own row of marks. The marks are
  // shifted by the three characters of the "2: " label: the name is at offset 4 of its line, which
  // gives seven blanks before the mark.
  EXPECT_EQ(refusal_of("^a\n(?P<n>x)\n(?P<n>y)$"),
            "Syntax(\n" + std::string(79, '~') + "\nregex parse error:\n" + std::string(79, '~') +
                "\n1: ^a\n2: (?P<n>x)\n       ^\n3: (?P<n>y)$\n       ^\n" + std::string(79, '~') +
                "\nerror: duplicate capture group name\n" + std::string(79, '~') + "\n)");
  // A span over several lines is named by lines and columns instead of marks.
  auto r = parse_expression("a{2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_refusal(r.error()),
            "regex parse error:\n" + std::string(79, '~') + "\n1: a{2\n" + std::string(79, '~') +
                "\non line 1 (column 2) through line 2 (column 0)\nerror: unclosed counted repetition");
  // Under x a line feed inside a class is skipped like a blank, so the range runs backwards.
  EXPECT_EQ(describe_refusal(parse_expression("^(?x)[z\n-a]$").error()),
            "regex parse error:\n" + std::string(79, '~') + "\n1: ^(?x)[z\n2: -a]$\n" +
                std::string(79, '~') +
                "\non line 1 (column 7) through line 2 (column 2)\nerror: invalid character class "
                "range, the start must be <= the end");
  // A carriage return before a line feed is not shown; marks count code points.
  EXPECT_EQ(describe_refusal(parse_expression("é\r\n😀(").error()),
            "regex parse error:\n" + std::string(79, '~') + "\n1: é\n2: 😀(\n    ^\n" +
                std::string(79, '~') + "\nerror: unclosed group");
}

TEST(PatternParser, NestingLimit) {
  // Builds ^, then the opening text `groups` times, one a, the closing text as often, and $. The
  // concatenation of ^, the nest and $ is itself a level, so 249 groups reach the limit of 250
  // exactly and 250 groups exceed it.
  auto nested = [](int groups, const char* open, const char* close) {
    std::string s = "^";
    for (int i = 0; i < groups; ++i) s += open;
    s += "a";
    for (int i = 0; i < groups; ++i) s += close;
    return s + "$";
  };
  EXPECT_TRUE(parse_expression(nested(249, "(", ")")));
  EXPECT_FALSE(parse_expression(nested(250, "(", ")")));
  EXPECT_TRUE(parse_expression(nested(249, "(?:", ")")));
  // Repetitions count as well: a(?:b)* nests concat, repetition, group.
  std::string reps = "^";
  // Each round adds two levels, the group and its repetition: 124 rounds and the outer
  // concatenation make 249. Wrapping once more gives 251, which is refused. The substr(1) below
  // drops the leading ^ so that it can be written again outside the new group.
  for (int i = 0; i < 124; ++i) reps += "(";
  reps += "a";
  for (int i = 0; i < 124; ++i) reps += ")*";
  EXPECT_TRUE(parse_expression(reps + "$"));
  EXPECT_FALSE(parse_expression("^(" + reps.substr(1) + ")*$"));
  // Classes: each bracket and each union of two or more members is a level.
  EXPECT_TRUE(parse_expression(nested(249, "[", "]")));
  EXPECT_FALSE(parse_expression(nested(250, "[", "]")));
  // Two members, a and b, form a union inside the innermost bracket and cost one level more than
  // the lone a above. The limit is therefore met one bracket sooner: 1 + 248 + 1 is 250, while 249
  // brackets give 251.
  auto union_in = [](int brackets) {
    std::string s = "^";
    s.append(brackets, '[');
    s += "ab";
    s.append(brackets, ']');
    return s + "$";
  };
  EXPECT_TRUE(parse_expression(union_in(248)));
  EXPECT_FALSE(parse_expression(union_in(249)));
  // There are 248 brackets here, the first one written apart from the other 247. With the
  // concatenation they make 249 levels, so the intersection may cost one at most. The range a-c is
  // a single member and adds no union level.
  EXPECT_TRUE(parse_expression("^[" + std::string(247, '[') + "a-c&&b" + std::string(248, ']') + "$"));
  // Very deep input is refused without recursion, with the first level too deep marked.
  std::string deep(20000, '(');
  auto r = parse_expression(deep + std::string(20000, ')'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "exceed the maximum number of nested parentheses/brackets (250)");
  // No ^ or $ surrounds this input, so the groups alone use up the levels. The 250 groups at
  // offsets 0 to 249 fit, and the one at offset 250 is the first too deep. Its span ends just
  // after its own closing parenthesis, 250 short of the end of the text.
  EXPECT_EQ(r.error().span, (SourceSpan{250, 40000 - 250}));
  // A syntax error anywhere wins over the nesting limit.
  EXPECT_EQ(parse_expression(deep).error().reason, "unclosed group");
}

TEST(PatternParser, SizeLimit) {
  EXPECT_TRUE(parse_expression("^a{100000}$"));
  EXPECT_TRUE(parse_expression("^\\w{100}$"));
  // Counts multiply through nesting: (?:a{1000}){1000} stands for a million copies of a, and four
  // nested {100} for a hundred million. A class such as \w weighs far more per copy than a letter,
  // so \w{1000} is refused while a{100000} passes. Repeating an empty group is not free either.
  for (const char* big : {"^\\w{1000}$", "^(?:){4294967295}$", "^a{5,4294967295}$",
                          "^(?:a{1000}){1000}$", "^((((a{100}){100}){100}){100})$"}) {
    SCOPED_TRACE(big);
    auto r = parse_expression(big);
    ASSERT_FALSE(r);
    EXPECT_EQ(render_refusal(r.error()), "CompiledTooBig(10485760)");
  }
}

// ---- Accepted constructs and what they resolve to.

const Hir& only_child(const Hir& h) {
  // A static fallback lets the function return a reference even when there is no single child, so
  // a test of an unexpected tree fails on its comparison instead of indexing out of range.
  // Otherwise the reference points into h and must not outlive it.
  static const Hir none;
  return h.children.size() == 1 ? h.children[0] : none;
}

// The Hir of `expression` without the ^ and $ around it.
Hir inner(std::string_view expression) {
  // The anchors join the text before parsing, so they share its syntax. An unparenthesised a|b
  // would become ^a|b$, an alternation, and yield an empty result, which is why callers write
  // (?:a|b|). Likewise, a comment under (?x) must end with a line feed or it would swallow the $.
  std::string text = "^";
  text.append(expression);
  text += '$';
  auto r = parse_expression(text);
  // EXPECT is used because the ASSERT macros need a function returning void. It does not stop the
  // function, so the line below returns before the missing value is read.
  EXPECT_TRUE(r) << expression << ": " << (r ? "" : render_refusal(r.error()));
  if (!r) return {};
  Hir h = std::move(*r);
  if (h.kind != Hir::Kind::Concat || h.children.size() < 2) return {};
  std::vector<Hir> mid(std::make_move_iterator(h.children.begin() + 1),
                       std::make_move_iterator(h.children.end() - 1));
  // A single construct is returned as its own node, so callers can test its kind directly. Several
  // come back under a new Concat, and nothing between the anchors becomes Empty.
  if (mid.size() == 1) return std::move(mid[0]);
  Hir c;
  c.kind = mid.empty() ? Hir::Kind::Empty : Hir::Kind::Concat;
  c.children = std::move(mid);
  return c;
}

CodePointSet class_of(std::string_view expression) {
  Hir h = inner(expression);
  EXPECT_EQ(h.kind, Hir::Kind::Class) << expression;
  return h.set;
}

TEST(PatternParser, ResolvesClasses) {
  // Expected sets are written as inclusive ranges in code point order, whatever the order in the
  // expression: [a-] lists the hyphen first. Under (?i) a k also brings in U+212A, the Kelvin
  // sign, unless u is switched off. An unknown name such as [:foo:] is read as an ordinary nested
  // class of its characters, with repeats collapsed.
  struct Case {
    const char* expression;
    CodePointSet set;
  } cases[] = {
      {"[a-c]", {{'a', 'c'}}},
      {"[]a]", {{']', ']'}, {'a', 'a'}}},
      {"[-a]", {{'-', '-'}, {'a', 'a'}}},
      {"[a-]", {{'-', '-'}, {'a', 'a'}}},
      {"[[a-c][x-z]]", {{'a', 'c'}, {'x', 'z'}}},
      {"[a-z&&[^aeiou]]", set_difference({{'a', 'z'}}, {{'a', 'a'}, {'e', 'e'}, {'i', 'i'}, {'o', 'o'}, {'u', 'u'}})},
      {"[a-z--b-y]", {{'a', 'a'}, {'z', 'z'}}},
      {"[a-c~~b-d]", {{'a', 'a'}, {'d', 'd'}}},
      {"[[:digit:]x]", {{'0', '9'}, {'x', 'x'}}},
      {"[[:^alpha:]&&[:ascii:]]", set_difference({{0, 0x7F}}, {{'A', 'Z'}, {'a', 'z'}})},
      {"[[:foo:]]", {{':', ':'}, {'f', 'f'}, {'o', 'o'}}},
      {"[\\[\\]]", {{'[', '['}, {']', ']'}}},
      {"(?i)[k]", {{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}},
      {"(?i)k", {{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}}},
      {"(?i)[^k]", set_complement({{'K', 'K'}, {'k', 'k'}, {0x212A, 0x212A}})},
      {"(?i-u)k", {{'K', 'K'}, {'k', 'k'}}},
      {"(?-u)[[:word:]]", {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}},
      {"(?-u)\\s", {{'\t', '\r'}, {' ', ' '}}},
      {".", set_complement({{'\n', '\n'}})},
      {"(?s).", set_complement({})},
      {"\\d", unicode_digit_set()},
      {"\\W", set_complement(unicode_word_set())},
      {"[\\s]", unicode_space_set()},
      {"\\pL", unicode_property("Letter").set},
      {"\\p{ Letter }", unicode_property("L").set},
      {"\\p{sc=Greek}", unicode_property("Greek").set},
      {"\\p{Script=Greek}", unicode_property("Greek").set},
      {"\\p{scx:Greek}", unicode_property_value("scx", "Greek").set},
      {"\\P{gc!=Lu}", unicode_property("Lu").set},
      {"\\p{white-space}", unicode_space_set()},
      {"[\\x{1F600}-\\U0001F64F]", {{0x1F600, 0x1F64F}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    EXPECT_EQ(class_of(c.expression), c.set);
  }
}

TEST(PatternParser, PropertiesWrittenAgainKeepTheirOwnFlags) {
  // In one expression, each class means what it means alone, whatever was resolved before.
  const std::vector<std::string> parts = {
      "\\pL", "(?i:\\pL)", "\\PL", "(?i:\\PL)", "\\p{Lu}", "(?i:\\p{Lu})",
      "(?i:[\\p{Lu}])", "(?i:[^\\p{Lu}a])", "(?i:[\\p{Lu}--[k]])", "(?i:[\\p{Lu}&&\\p{Greek}])",
      "\\p{sc=Greek}", "\\p{scx=Greek}", "\\p{sc!=Greek}", "\\P{sc=Greek}", "\\p{Greek}",
      "(?i:\\p{is_greek})", "(?i:[\\w\\pL])", "(?i:[[:upper:]])",
  };
  // The parts are joined forwards and then backwards, so each class is resolved both before and
  // after every other one. A result kept from an earlier class under the wrong flags or negation
  // would show up in one of the two passes.
  std::vector<std::string> order = parts;
  order.insert(order.end(), parts.rbegin(), parts.rend());
  std::string all;
  for (const std::string& part : order) all += part;
  const Hir h = inner(all);
  ASSERT_EQ(h.kind, Hir::Kind::Concat);
  // Comparing by index relies on one child per part: flag groups leave no node of their own, and
  // neighbouring classes are not merged. Each child is then compared with the same part parsed
  // alone in a separate call.
  ASSERT_EQ(h.children.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(h.children[i].set, class_of(order[i]));
  }
}

TEST(PatternParser, ResolvesLiteralsAndEscapes) {
  struct Case {
    const char* expression;
    std::u32string literal;
  } cases[] = {
      {"pad\\:", U"pad:"},
      {"\\x7F\\a\\f\\t\\n\\r\\v", U"\x7F\a\f\t\n\r\v"},
      {"\\x41\\x{42}\\u0043\\U00000044\\u{1F600}", U"ABCD\U0001F600"},
      {"\\ \\<\\>\\#\\&\\~\\-", U" <>#&~-"},
      {"(?x) a b # comment\n c", U"abc"},
      {"(?x)a\\ b[\\ ]", U"a b "},
      {"(?x)a[ \\x20 ]", U"a "},
      {"(?x:a b)c d", U"abc d"},
      {"a(?x) b(?-x) c", U"ab c"},
      {"é😀", U"é😀"},
      {"a}]", U"a}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    Hir h = inner(c.expression);
    if (h.kind == Hir::Kind::Class && h.set.size() == 1 && h.set[0].lo == h.set[0].hi) {
      h.kind = Hir::Kind::Literal;  // a lone class member, as [ ] is
      h.literal = std::u32string(1, h.set[0].lo);
    }
    if (h.kind == Hir::Kind::Concat) {
      std::u32string joined;
      for (const Hir& k : h.children) {
        if (k.kind == Hir::Kind::Literal) joined += k.literal;
        if (k.kind == Hir::Kind::Class && k.set.size() == 1) joined += k.set[0].lo;
      }
      h.kind = Hir::Kind::Literal;
      h.literal = joined;
    }
    EXPECT_EQ(h.kind, Hir::Kind::Literal);
    EXPECT_EQ(h.literal, c.literal);
  }
}

TEST(PatternParser, ResolvesGroupsRepetitionsAndAnchors) {
  Hir h = inner("(?P<first>a)(?<second>b)(c)(?:d)");
  ASSERT_EQ(h.kind, Hir::Kind::Concat);
  ASSERT_EQ(h.children.size(), 4u);
  // Capture indexes start at 1 and follow the order of the groups, named or not, so the unnamed
  // (c) gets 3. The non-capturing (?:d) leaves only its literal behind.
  EXPECT_EQ(h.children[0].capture_index, 1u);
  EXPECT_EQ(h.children[0].name, "first");
  EXPECT_EQ(h.children[1].name, "second");
  EXPECT_EQ(h.children[2].capture_index, 3u);
  EXPECT_FALSE(h.children[2].name);
  EXPECT_EQ(h.children[3].kind, Hir::Kind::Literal);

  // Under (?U) the meaning of a trailing ? is reversed: a* is lazy and a*? greedy. Blanks around a
  // count are accepted, as in a{ 2 ,}, whereas a{2, } is refused among the cases above because a
  // blank after the comma calls for a second number.
  struct Rep {
    const char* expression;
    std::uint32_t min, max;
    bool greedy;
  } reps[] = {
      {"a*", 0, kUnbounded, true},   {"a+?", 1, kUnbounded, false}, {"a?", 0, 1, true},
      {"a{2}", 2, 2, true},          {"a{ 2 ,}", 2, kUnbounded, true}, {"a{ 2 }", 2, 2, true}, {"a{2,5}?", 2, 5, false},
      {"(?U)a*", 0, kUnbounded, false}, {"(?U)a*?", 0, kUnbounded, true}, {"a{1001}", 1001, 1001, true},
  };
  for (const Rep& r : reps) {
    SCOPED_TRACE(r.expression);
    Hir rep = inner(r.expression);
    ASSERT_EQ(rep.kind, Hir::Kind::Repeat);
    EXPECT_EQ(rep.min, r.min);
    EXPECT_EQ(rep.max, r.max);
    EXPECT_EQ(rep.greedy, r.greedy);
  }

  // Collects the anchors and word boundaries in the order they are written. The walk uses its own
  // stack and pushes children in reverse, so the first child is popped first. The stacked pointers
  // refer into r, which lives until the walk is done.
  auto looks = [](const char* expression) {
    std::vector<Look> out;
    auto r = parse_expression(expression);
    EXPECT_TRUE(r) << expression;
    if (!r) return out;
    std::vector<const Hir*> todo{&*r};
    while (!todo.empty()) {
      const Hir* h = todo.back();
      todo.pop_back();
      if (h->kind == Hir::Kind::Look) out.push_back(h->look);
      for (auto it = h->children.rbegin(); it != h->children.rend(); ++it) todo.push_back(&*it);
    }
    return out;
  };
  EXPECT_EQ(looks("^\\A\\z$"), (std::vector<Look>{Look::StartText, Look::StartText, Look::EndText, Look::EndText}));
  EXPECT_EQ(looks("(?m)^$"), (std::vector<Look>{Look::StartLine, Look::EndLine}));
  EXPECT_EQ(looks("^(?m:^)$"), (std::vector<Look>{Look::StartText, Look::StartLine, Look::EndText}));
  EXPECT_EQ(looks("\\b\\B(?-u:\\b)"),
            (std::vector<Look>{Look::WordUnicode, Look::NotWordUnicode, Look::WordAscii}));

  Hir alt = inner("(?:a|b|)");
  ASSERT_EQ(alt.kind, Hir::Kind::Alternation);
  EXPECT_EQ(alt.children.size(), 3u);
  // The empty branch after the last bar is kept as a child of its own; without it the group could
  // no longer match the empty string.
  EXPECT_EQ(alt.children[2].kind, Hir::Kind::Empty);
  EXPECT_EQ(only_child(inner("(a|b)")).kind, Hir::Kind::Alternation);
}

TEST(PatternUtf8, EncodesEachLengthAtItsBounds) {
  // Each pair of rows holds the smallest and largest code point of one encoded length. For
  // instance, 0x7FF is 11111 111111 in binary, which gives 0xC0 | 0x1F = DF and 0x80 | 0x3F = BF.
  // The zero row states its length because a view built from the literal alone would stop at the
  // NUL and be empty.
  const struct {
    char32_t c;
    std::string_view bytes;
  } cases[] = {
      {0, std::string_view("\0", 1)},   {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},              {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},        {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    append_utf8(out, c.c);
    // Appended after what is already there.
    EXPECT_EQ(out.substr(0, 1), "x");
    EXPECT_EQ(out.substr(1), c.bytes) << std::hex << static_cast<std::uint32_t>(c.c);
    // False is the result for well-formed text, so this confirms that the bytes also pass the
    // validator.
    EXPECT_FALSE(validate_utf8(out));
  }
}

TEST(PatternParser, InvalidUtf8IsReadAsReplacementCharacters) {
  // FF can never occur in UTF-8, and C3 needs a continuation byte that the parenthesis is not.
  // Each becomes one replacement character, and the parenthesis keeps its meaning as an unclosed
  // group.
  auto r = parse_expression("^\xff\xc3(");
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_refusal(r.error()),
            "regex parse error:\n    ^\xEF\xBF\xBD\xEF\xBF\xBD(\n       ^\nerror: unclosed group");
  // The explicit length of 5 keeps the NUL and what follows it in the string; a NUL is accepted in
  // an expression like any other character.
  EXPECT_TRUE(parse_expression(std::string("^a\0b$", 5)));
}

}  // namespace
}  // namespace tarnwell::pattern
