// Seeded random patterns through the parser: every outcome must be a tree or a well-formed
// refusal, without crashing, hanging or reading outside the input. Set
// TARNWELL_PATTERN_FUZZ_ITERATIONS for a longer run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "pattern/key_pattern.h"
#include "pattern/parser.h"
#include "pattern/refusal.h"

namespace tarnwell::pattern {
namespace {

// Counts the bytes that do not match the UTF-8 continuation form 10xxxxxx, so "\xC3\xA9" counts as
// one. The spans of a refusal are offsets in code points, so comparing them with the byte length
// would let an end past the text go unnoticed.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

int iterations(int fallback) {
  const char* env = std::getenv("TARNWELL_PATTERN_FUZZ_ITERATIONS");
  return env ? std::atoi(env) : fallback;
}

// Matchers are built for some accepted patterns only: building large Unicode classes is
// the slow part and not the parser's.
void check(const std::string& pattern, bool build_matcher) {
  const std::string expression = translate_key_pattern(pattern);
  auto parsed = parse_expression(expression);
  if (parsed) {
    EXPECT_LE(estimated_compiled_size(*parsed), kCompiledSizeLimit) << expression;
    if (!build_matcher) return;
    auto compiled = compile_key_pattern(pattern);
    ASSERT_TRUE(compiled) << expression;
    (void)compiled->matches("");
    (void)compiled->matches("ab\n\xC3\xA9z09_ ");
    return;
  }
  const Refusal& r = parsed.error();
  const std::string message = render_refusal(r);
  // A refusal for size renders as one fixed line without a span or a reason. It has to leave here,
  // because the checks below hold for syntax refusals only.
  if (r.kind == Refusal::Kind::CompiledTooBig) {
    EXPECT_EQ(message, "CompiledTooBig(10485760)");
    return;
  }
  const std::size_t length = code_points(r.expression);
  EXPECT_LE(r.span.start, r.span.end) << expression;
  EXPECT_LE(r.span.end, length) << expression;
  if (r.aux) {
    EXPECT_LE(r.aux->end, length) << expression;
  }
  // With a start position of 0, rfind can match only at the front, so this is a prefix check that
  // does not search the whole message.
  EXPECT_EQ(message.rfind("Syntax(\n" + std::string(79, '~') + "\nregex parse error:\n", 0), 0u);
  EXPECT_NE(message.find("\nerror: " + r.reason + "\n"), std::string::npos) << expression;
  // The tail is 79 tildes, a line feed and a closing parenthesis, 81 characters in all.
  EXPECT_EQ(message.substr(message.size() - 81), std::string(79, '~') + "\n)");
  EXPECT_FALSE(r.reason.empty());
}

// Joins 0 to 23 whole pieces of syntax, which reaches nested groups, classes and counts far more
// often than single random bytes would. The fixed seed gives the same patterns on each run, so a
// failure can be repeated.
TEST(PatternParserFuzz, TokenPatterns) {
  static const std::vector<std::string> tokens = {
      "(", ")", "[", "]", "{", "}", "?", "*", "+", "|", "\\", "^", "$", ".", "-", "&&", "~~",
      "--", ":", ",", "a", "z", "A", "k", "0", "9", "5", "_", " ", "#", "\n", "\r", "\xC3\xA9",
      "\xF0\x9F\x98\x80", "\xFF", "(?", "(?i)", "(?x)", "(?-u)", "(?s:", "(?m)", "(?U)", "(?P<",
      "(?<", ">", "n", "(?:", "[^", "[:alpha:]", "[[:^digit:]]", "\\p{", "\\P", "\\pL", "Greek",
      "sc=", "!=", "\\d", "\\W", "\\s", "\\b", "\\B", "\\A", "\\z", "\\x", "\\x{", "\\u", "\\U",
      "10FFFF", "D800", "F", "{2}", "{1,3}", "{,2}", "{ 4 ,}", "{99999}", "\\1", "\\Q", "\\-",
      "(?=", "(?<!", "i", "u", "x", "=", "\\n", "\\t", "\\\\",
  };
  std::mt19937 rng(20240611);
  const int n = iterations(10000);
  for (int i = 0; i < n; ++i) {
    std::string pattern;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) pattern += tokens[rng() % tokens.size()];
    check(pattern, i % 16 == 0);
    // An ASSERT inside check leaves only that function, so the loop has to look for a failure
    // itself and stop at the first bad pattern.
    if (HasFailure()) return;
  }
}

TEST(PatternParserFuzz, ByteStrings) {
  static const char alphabet[] = "()[]{}?*+|\\^$.-&~:,aZ09 #\n<>=!pPxuUdwsbBiImsSU{}\x80\xC3\xA9\xFF\xF0";
  std::mt19937 rng(977);
  const int n = iterations(10000);
  for (int i = 0; i < n; ++i) {
    std::string pattern;
    const int len = static_cast<int>(rng() % 32);
    for (int k = 0; k < len; ++k) {
      // About one draw in eight is an arbitrary byte, NUL included. The alphabet's size is reduced
      // by one to leave out its terminating NUL.
      pattern += rng() % 8 == 0 ? static_cast<char>(rng() & 0xFF) : alphabet[rng() % (sizeof alphabet - 1)];
    }
    check(pattern, i % 16 == 0);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tarnwell::pattern
