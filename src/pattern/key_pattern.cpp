// First cut of the matcher: RE2 directly on the translated expression.
#include "pattern/key_pattern.h"

#include <re2/re2.h>

namespace tarnwell {

class KeyMatcher::Impl {
 public:
  explicit Impl(const std::string& expression, const RE2::Options& options)
      : re(expression, options) {}
  RE2 re;
};

KeyMatcher::KeyMatcher(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
KeyMatcher::KeyMatcher(KeyMatcher&&) noexcept = default;
KeyMatcher& KeyMatcher::operator=(KeyMatcher&&) noexcept = default;
KeyMatcher::~KeyMatcher() = default;

bool KeyMatcher::matches(std::string_view key) const {
  return RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), impl_->re);
}

std::string translate_key_pattern(std::string_view pattern) {
  std::string out = "^";
  for (char c : pattern) {
    if (c == '*') {
      out += ".*";
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

Result<KeyMatcher> compile_key_pattern(std::string_view pattern) {
  const std::string expression = translate_key_pattern(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(10 * 1024 * 1024);
  auto impl = std::make_unique<const KeyMatcher::Impl>(expression, options);
  if (!impl->re.ok()) {
    const std::string tildes(79, '~');
    return fail("Syntax(\n" + tildes + "\nregex parse error:\n    " + expression + "\nerror: " +
                impl->re.error() + "\n" + tildes + "\n)");
  }
  return KeyMatcher(std::move(impl));
}

Result<KeySelection> KeySelection::compile(std::string_view pattern,
                                           std::optional<std::string_view> exclusion) {
  auto key = compile_key_pattern(pattern);
  if (!key) return nesk::unexpected(std::move(key).error());
  std::optional<KeyMatcher> not_key;
  if (exclusion) {
    auto compiled = compile_key_pattern(*exclusion);
    if (!compiled) return nesk::unexpected(std::move(compiled).error());
    not_key.emplace(std::move(*compiled));
  }
  return KeySelection(std::move(*key), std::move(not_key));
}

}  // namespace tarnwell
