// Long patterns of large classes are refused for their size without first holding every
// class at once: each is run in a child process whose heap may grow by a bounded amount.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "heap_limit.h"
#include "pattern/parser.h"
#include "pattern/refusal.h"

namespace tarnwell::pattern {
namespace {

// `before`, `part` `times` times, then `after`.
[[maybe_unused]] std::string repeated(std::string_view part, int times, std::string_view before = "",
                     std::string_view after = "") {
  std::string out(before);
  for (int i = 0; i < times; ++i) out += part;
  out += after;
  return out;
}

// Exits 0 when `expression` parses to `expected` with at most `budget` more bytes of heap.
[[maybe_unused]] void parse_within(const std::string& expression, const char* expected, std::uint64_t budget) {
  limit_heap_growth(budget);
  auto r = parse_expression(expression);
  const std::string outcome = r ? "(accepted)" : r.error().kind == Refusal::Kind::CompiledTooBig
                                                     ? render_refusal(r.error())
                                                     : r.error().reason;
  std::exit(outcome == expected ? 0 : 1);
}

TEST(PatternParserResources, LongPatternsOfLargeClassesStayWithinBoundedMemory) {
#ifdef TARNWELL_SANITIZED
  GTEST_SKIP() << "address space limits do not mix with the sanitizer's shadow memory";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::uint64_t kBudget = 160u << 20;
  struct Case {
    std::string expression;
    const char* expected;
  } cases[] = {
      {repeated("\\w", 100000), "CompiledTooBig(10485760)"},
      {repeated("\\w|", 100000, "", "a"), "CompiledTooBig(10485760)"},
      {repeated("\\w", 100000, "[", "]"), "(accepted)"},
      // Errors after the size is already too big still come first.
      {repeated("\\w", 100000, "", "\\p{Foo}"), "Unicode property not found"},
      // Nothing repeated zero times counts.
      {repeated("\\w", 100000, "(?:", "){0}"), "(accepted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression.substr(0, 16) + "...");
    EXPECT_EXIT(parse_within(c.expression, c.expected, kBudget), testing::ExitedWithCode(0), "");
  }
#endif
}

// A pattern of many megabytes is parsed in memory bounded by a small multiple of its length
// and a fixed amount, whatever it holds and however it is grouped: a node for each
// character would take gigabytes.
TEST(PatternParserResources, LongPatternsTakeMemoryBoundedByTheirLength) {
#ifdef TARNWELL_SANITIZED
  GTEST_SKIP() << "address space limits do not mix with the sanitizer's shadow memory";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kUnit = 500000;  // the patterns are 3.5 to 5 MB long
  struct Case {
    std::string expression;
    const char* expected;
  } cases[] = {
      {repeated("a", 8 * kUnit), "CompiledTooBig(10485760)"},
      {repeated("[a]", 3 * kUnit), "CompiledTooBig(10485760)"},
      {repeated("a|", 4 * kUnit), "CompiledTooBig(10485760)"},
      {repeated("(?:a|b)", kUnit), "CompiledTooBig(10485760)"},
      {repeated("(?:)|", 2 * kUnit, "", "a"), "CompiledTooBig(10485760)"},
      // Inside groups as at the top.
      {repeated("a", 8 * kUnit, "(?:", ")"), "CompiledTooBig(10485760)"},
      {repeated("a|", 4 * kUnit, "(", ")"), "CompiledTooBig(10485760)"},
      {repeated("[a]", 3 * kUnit, "(?:(?:", "))"), "CompiledTooBig(10485760)"},
      {repeated("a", 8 * kUnit, "(?:", "){0}"), "(accepted)"},
      {repeated("(?:)", 2 * kUnit, "(?i:", ")"), "(accepted)"},
      // Groups nested far beyond the limit.
      {repeated("(", 8 * kUnit), "unclosed group"},
      {repeated("(?:a", 2 * kUnit, "", std::string(2 * kUnit, ')')),
       "exceed the maximum number of nested parentheses/brackets (250)"},
      {repeated("[a", 4 * kUnit), "unclosed character class"},
      // And inside classes.
      {repeated("a", 8 * kUnit, "[", "]"), "(accepted)"},
      {repeated("[a]", 3 * kUnit, "(?i)[", "]"), "(accepted)"},
      {repeated("a", 8 * kUnit, "[", "\\p{Foo}]"), "Unicode property not found"},
      // Parts that add nothing to the matcher, however many.
      {repeated("(?:)", 2 * kUnit, "^", "$"), "(accepted)"},
      {repeated("(?i)", 2 * kUnit, "", "a"), "(accepted)"},
      // What comes before the size limit in the order of errors still wins at the end.
      {repeated("a", 8 * kUnit, "", "\\p{Foo}"), "Unicode property not found"},
      {repeated("a|", 4 * kUnit, "", "\\xFF(?-u:\\xFF)"), "pattern can match invalid UTF-8"},
      {repeated("a", 8 * kUnit, "", "("), "unclosed group"},
      {repeated("a", 8 * kUnit, "", std::string(300, '(') + std::string(300, ')')),
       "exceed the maximum number of nested parentheses/brackets (250)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression.substr(0, 16) + "...");
    const std::uint64_t budget = (256u << 20) + 6 * c.expression.size();
    EXPECT_EXIT(parse_within(c.expression, c.expected, budget), testing::ExitedWithCode(0), "");
  }
#endif
}

}  // namespace
}  // namespace tarnwell::pattern
