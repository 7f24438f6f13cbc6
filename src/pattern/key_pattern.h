// Key patterns of `findKeys`: every `*` stands for any run of characters; everything else
// keeps its regular-expression meaning. A pattern compiles once per call into a KeyMatcher.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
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

  // A matcher whose expression is its literal prefix and one trailing gap selects exactly
  // the keys that begin with the prefix and, unless the gap crosses lines, hold no line
  // feed after it: a store takes such keys without running the matcher.
  struct PrefixRange {
    std::string_view prefix;
    bool crosses_lines = false;
  };
  std::optional<PrefixRange> prefix_range() const;

 private:
  std::unique_ptr<const Impl> impl_;
};

// Whether a key starts with a given prefix. A prefix of at most eight bytes is tested against
// a key of eight bytes or more with one masked word compare instead of a call to memcmp.
class PrefixTest {
 public:
  explicit PrefixTest(std::string_view prefix) : prefix_(prefix) {
    // Word and mask are laid out as the key's first bytes are, whatever the byte order.
    const std::size_t head = std::min<std::size_t>(prefix.size(), 8);
    unsigned char mask[8] = {};
    std::memset(mask, 0xFF, head);
    std::memcpy(&word_, prefix.data(), head);
    std::memcpy(&mask_, mask, sizeof mask);
  }
  bool operator()(std::string_view key) const noexcept {
    if (key.size() < prefix_.size()) return false;
    if (prefix_.size() <= 8 && key.size() >= 8) return head_may_match(head_of(key));
    return std::memcmp(key.data(), prefix_.data(), prefix_.size()) == 0;
  }
  // A key's first eight bytes, the missing ones of a shorter key as zeros.
  static std::uint64_t head_of(std::string_view key) noexcept {
    std::uint64_t head = 0;
    std::memcpy(&head, key.data(), std::min<std::size_t>(key.size(), 8));
    return head;
  }
  // False only for a key that does not start with the prefix, judged by its head alone.
  bool head_may_match(std::uint64_t head) const noexcept { return ((head ^ word_) & mask_) == 0; }

 private:
  std::string_view prefix_;
  std::uint64_t word_ = 0;
  std::uint64_t mask_ = 0;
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
  // The pattern's prefix range when it alone decides (there is no exclusion).
  std::optional<KeyMatcher::PrefixRange> prefix_range() const {
    return exclusion_ ? std::nullopt : pattern_.prefix_range();
  }

 private:
  KeySelection(KeyMatcher pattern, std::optional<KeyMatcher> exclusion)
      : pattern_(std::move(pattern)), exclusion_(std::move(exclusion)) {}
  KeyMatcher pattern_;
  std::optional<KeyMatcher> exclusion_;
};

}  // namespace tarnwell
