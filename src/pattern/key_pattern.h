// Key patterns of `findKeys`: every `*` stands for any run of characters; everything else
// keeps its regular-expression meaning. A pattern compiles once per call into a KeyMatcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/store_error.h"

namespace tarnwell {

namespace pattern {
struct Hir;
}

// "^" + pattern with every `*` replaced by ".*" + "$".
std::string translate_key_pattern(std::string_view pattern);

// A matcher keeps working memory between keys, so it belongs to one thread at a time: each
// call compiles its own and uses it alone.
class KeyMatcher {
 public:
  class Impl;
  explicit KeyMatcher(std::unique_ptr<const Impl> impl);
  KeyMatcher(KeyMatcher&&) noexcept;
  KeyMatcher& operator=(KeyMatcher&&) noexcept;
  ~KeyMatcher();

  // Whether the translated expression matches (is found in) the key.
  bool matches(std::string_view key) const;

  // Which way this matcher decides: "equality", "glob", "re2" or "pike".
  std::string_view engine() const;

  // The bytes that every key this matcher selects begins with ("" when there is no such
  // literal): a store that keeps its keys sorted reads only the keys that start with them.
  std::string_view literal_prefix() const;

 private:
  std::unique_ptr<const Impl> impl_;
};

// The matcher, or the refusal as GenericFailure with the framed message.
Result<KeyMatcher> compile_key_pattern(std::string_view pattern);

// The matcher of a parsed expression: a plain comparison when the expression is a literal
// with `.*` gaps, else RE2, else (for Unicode word boundaries) the Pike VM. Cannot fail.
KeyMatcher compile_key_matcher(const pattern::Hir& hir);

// The selection rule of findKeys: keys the pattern matches and the exclusion does not.
class KeySelection {
 public:
  // Compiles `pattern` first and `exclusion` only when it is present and `pattern` compiled.
  static Result<KeySelection> compile(std::string_view pattern,
                                      std::optional<std::string_view> exclusion);
  bool selects(std::string_view key) const {
    return pattern_.matches(key) && !(exclusion_ && exclusion_->matches(key));
  }
  // Every selected key begins with this (the exclusion cannot widen the selection).
  std::string_view literal_prefix() const { return pattern_.literal_prefix(); }

 private:
  KeySelection(KeyMatcher pattern, std::optional<KeyMatcher> exclusion)
      : pattern_(std::move(pattern)), exclusion_(std::move(exclusion)) {}
  KeyMatcher pattern_;
  std::optional<KeyMatcher> exclusion_;
};

}  // namespace tarnwell
