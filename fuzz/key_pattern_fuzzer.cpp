// Key patterns and keys from the caller: the pattern is every byte before the first 0xFF,
// each later run between 0xFF bytes is a key (0xFF never occurs in UTF-8 text).
//
// A pattern must compile or be refused with a well-formed message. An accepted pattern's
// matcher, whichever engine it picked, must agree on every key with the Pike VM, which runs
// every expression of the dialect directly from the tree, and with RE2 on the translated
// expression where there is one.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "pattern/key_pattern.h"
#include "pattern/parser.h"
#include "pattern/pike_vm.h"
#include "pattern/re2_translate.h"
#include "pattern/refusal.h"

namespace {

using namespace tarnwell;
using namespace tarnwell::pattern;

// Beyond this estimated size the reference is too slow to run on every key; the matcher
// still runs.
constexpr std::uint64_t kReferenceSizeLimit = 256 * 1024;

[[noreturn]] void fault(const char* what, std::string_view pattern, std::string_view key = {}) {
  std::fprintf(stderr, "%s\npattern: %.*s\nkey: %.*s\n", what, static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(key.size()), key.data());
  std::abort();
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    (void)next_code_point(s, i, U'\uFFFD');
    ++n;
  }
  return n;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void check_refusal(const Refusal& r, std::string_view pattern) {
  const std::string message = render_refusal(r);
  const std::string tildes(79, '~');
  if (r.kind == Refusal::Kind::CompiledTooBig) {
    if (message != "CompiledTooBig(10485760)") fault("size refusal misworded", pattern);
    return;
  }
  const std::size_t length = code_points(r.expression);
  if (r.span.start > r.span.end || r.span.end > length) fault("span outside the expression", pattern);
  if (r.aux && (r.aux->start > r.aux->end || r.aux->end > length)) fault("second span outside", pattern);
  if (r.reason.empty()) fault("refusal without a reason", pattern);
  if (validate_utf8(message)) fault("refusal message is not UTF-8", pattern);
  if (message.rfind("Syntax(\n" + tildes + "\nregex parse error:\n", 0) != 0 ||
      message.find("\nerror: " + r.reason + "\n") == std::string::npos ||
      !ends_with(message, "\n" + tildes + "\n)")) {
    fault("refusal message out of frame", pattern);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find('\xFF');
  const std::string_view pattern = input.substr(0, cut);
  std::vector<std::string_view> keys;
  while (cut != std::string_view::npos) {
    const std::size_t from = cut + 1;
    cut = input.find('\xFF', from);
    keys.push_back(input.substr(from, cut == std::string_view::npos ? cut : cut - from));
  }

  const std::string expression = translate_key_pattern(pattern);
  auto parsed = parse_expression(expression);
  auto compiled = compile_key_pattern(pattern);
  if (!parsed) {
    check_refusal(parsed.error(), pattern);
    if (compiled) fault("the parser refused what compile_key_pattern accepted", pattern);
    if (compiled.error().status != Status::GenericFailure ||
        compiled.error().message != render_refusal(parsed.error())) {
      fault("refusal lost on the way to the store error", pattern);
    }
    return 0;
  }
  if (!compiled) fault("compile_key_pattern refused what the parser accepted", pattern);
  const std::uint64_t size_estimate = estimated_compiled_size(*parsed);
  if (size_estimate > kCompiledSizeLimit) fault("accepted above the size limit", pattern);

  const KeyMatcher& matcher = *compiled;
  std::optional<PikeProgram> pike;
  std::optional<RE2> re2;
  if (size_estimate <= kReferenceSizeLimit) {
    pike.emplace(*parsed);
    if (auto text = to_re2_expression(*parsed)) {
      re2.emplace(*text, re2_options());
      if (!re2->ok()) re2.reset();  // beyond RE2's own budget: the Pike VM serves
    }
  }
  for (std::string_view key : keys) {
    const bool got = matcher.matches(key);
    // Keys reach matchers from JavaScript strings and checked log lines: always UTF-8.
    if (!pike || validate_utf8(key)) continue;
    const bool expected = pike->search(key);
    if (got != expected) fault("matcher and Pike VM disagree", pattern, key);
    if (re2 && RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), *re2) != expected) {
      fault("RE2 and Pike VM disagree", pattern, key);
    }
  }
  return 0;
}
