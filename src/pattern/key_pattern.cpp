// Compiling a key pattern: its expression, and a matcher by equality, by glob, by RE2 or by
// the Pike VM, with the literal prefix every match begins with.
#include "pattern/key_pattern.h"

#include <re2/re2.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/utf8.h"
#include "pattern/hir.h"
#include "pattern/parser.h"
#include "pattern/pike_vm.h"
#include "pattern/re2_translate.h"
#include "pattern/refusal.h"

namespace tarnwell {

namespace {

using pattern::Hir;

// `.` without and with the s flag.
const pattern::CodePointSet kAnyButLineFeed = {{0, 0x9}, {0xB, 0xD7FF}, {0xE000, 0x10FFFF}};
const pattern::CodePointSet kAny = {{0, 0xD7FF}, {0xE000, 0x10FFFF}};

// An expression of the shape \A L0 G1 L1 ... Gk Lk \z, where the L are literals and the G
// are `.*` gaps, all of one kind: either none may cross a line feed, or all may.
struct Glob {
  std::vector<std::string> literals;  // L0 .. Lk
  bool gaps_cross_lines = false;
};

// Appends the leaves of nested concatenations and groups in order.
void flatten(const Hir& h, std::vector<const Hir*>& out) {
  if (h.kind == Hir::Kind::Concat) {
    for (const Hir& child : h.children) flatten(child, out);
  } else if (h.kind == Hir::Kind::Capture) {
    flatten(h.children.front(), out);
  } else if (h.kind != Hir::Kind::Empty) {
    out.push_back(&h);
  }
}

std::optional<Glob> as_glob(const Hir& hir) {
  std::vector<const Hir*> leaves;
  flatten(hir, leaves);
  auto is_look = [](const Hir* h, pattern::Look look) {
    return h->kind == Hir::Kind::Look && h->look == look;
  };
  if (leaves.size() < 2 || !is_look(leaves.front(), pattern::Look::StartText) ||
      !is_look(leaves.back(), pattern::Look::EndText)) {
    return std::nullopt;
  }
  Glob glob;
  glob.literals.emplace_back();
  bool any_gap = false;
  bool line_gap = false;
  bool gap_before = false;  // the last leaf seen was a gap
  for (std::size_t i = 1; i + 1 < leaves.size(); ++i) {
    const Hir& h = *leaves[i];
    if (h.kind == Hir::Kind::Literal) {
      if (gap_before) glob.literals.emplace_back();
      for (char32_t c : h.literal) append_utf8(glob.literals.back(), c);
      gap_before = false;
    } else if (h.kind == Hir::Kind::Repeat && h.min == 0 && h.max == pattern::kUnbounded &&
               h.children.front().kind == Hir::Kind::Class) {
      const pattern::CodePointSet& set = h.children.front().set;
      if (set == kAny) {
        any_gap = true;
      } else if (set == kAnyButLineFeed) {
        line_gap = true;
      } else {
        return std::nullopt;
      }
      gap_before = true;
    } else {
      return std::nullopt;
    }
  }
  if (gap_before) glob.literals.emplace_back();
  if (any_gap && line_gap) return std::nullopt;
  glob.gaps_cross_lines = any_gap;
  // Inner literals holding a line feed would let a gap end at one; then the gaps' rule
  // cannot be checked on the middle of the key as a whole.
  if (!glob.gaps_cross_lines) {
    for (std::size_t i = 1; i + 1 < glob.literals.size(); ++i) {
      if (glob.literals[i].find('\n') != std::string::npos) return std::nullopt;
    }
  }
  return glob;
}

// The literal every match must begin the key with: the literals right after a leading \A.
std::string required_prefix(const Hir& hir) {
  std::vector<const Hir*> leaves;
  flatten(hir, leaves);
  std::string prefix;
  if (leaves.empty() || leaves.front()->kind != Hir::Kind::Look ||
      leaves.front()->look != pattern::Look::StartText) {
    return prefix;
  }
  for (std::size_t i = 1; i < leaves.size() && leaves[i]->kind == Hir::Kind::Literal; ++i) {
    for (char32_t c : leaves[i]->literal) append_utf8(prefix, c);
  }
  return prefix;
}

}  // namespace

class KeyMatcher::Impl {
 public:
  enum class Engine { Equality, Glob, Re2, Pike };

  explicit Impl(Glob glob)
      : engine(glob.literals.size() == 1 ? Engine::Equality : Engine::Glob),
        glob(std::move(glob)) {}
  Impl(std::unique_ptr<RE2> re2, std::string prefix)
      : engine(Engine::Re2), prefix(std::move(prefix)), re2(std::move(re2)) {}
  Impl(const Hir& hir, std::string prefix)
      : engine(Engine::Pike), prefix(std::move(prefix)), pike(std::in_place, hir) {}

  bool matches(std::string_view key) const {
    // Most keys a store pattern rejects already differ in the prefix.
    if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
    switch (engine) {
      case Engine::Equality:
        return key == glob.literals.front();
      case Engine::Glob:
        return matches_glob(key);
      case Engine::Re2:
        return re2->Match(re2::StringPiece(key.data(), key.size()), 0, key.size(),
                          RE2::UNANCHORED, nullptr, 0);
      case Engine::Pike:
        return pike->search(key);
    }
    return false;
  }

  // The first and last literals sit at the ends of the key; the inner ones are found left
  // to right, each as early as possible, which leaves the most room for those after it.
  bool matches_glob(std::string_view key) const {
    const std::string& head = glob.literals.front();
    const std::string& tail = glob.literals.back();
    if (key.size() < head.size() + tail.size()) return false;
    if (key.compare(0, head.size(), head) != 0) return false;
    if (key.compare(key.size() - tail.size(), tail.size(), tail) != 0) return false;
    std::string_view middle = key.substr(head.size(), key.size() - head.size() - tail.size());
    if (!glob.gaps_cross_lines && std::memchr(middle.data(), '\n', middle.size()) != nullptr) {
      return false;
    }
    for (std::size_t i = 1; i + 1 < glob.literals.size(); ++i) {
      const std::size_t at = middle.find(glob.literals[i]);
      if (at == std::string_view::npos) return false;
      middle.remove_prefix(at + glob.literals[i].size());
    }
    return true;
  }

  Engine engine;
  std::string prefix;  // required of every key the regular-expression engines see
  Glob glob;
  std::unique_ptr<RE2> re2;
  std::optional<pattern::PikeProgram> pike;
};

KeyMatcher::KeyMatcher(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
KeyMatcher::KeyMatcher(KeyMatcher&&) noexcept = default;
KeyMatcher& KeyMatcher::operator=(KeyMatcher&&) noexcept = default;
KeyMatcher::~KeyMatcher() = default;

bool KeyMatcher::matches(std::string_view key) const { return impl_->matches(key); }

std::string_view KeyMatcher::engine() const {
  switch (impl_->engine) {
    case Impl::Engine::Equality: return "equality";
    case Impl::Engine::Glob: return "glob";
    case Impl::Engine::Re2: return "re2";
    case Impl::Engine::Pike: return "pike";
  }
  return "";
}

std::string_view KeyMatcher::literal_prefix() const {
  // A glob's first literal sits at the start of every key it selects.
  if (impl_->engine == Impl::Engine::Equality || impl_->engine == Impl::Engine::Glob) {
    return impl_->glob.literals.front();
  }
  return impl_->prefix;
}

std::optional<KeyMatcher::PrefixRange> KeyMatcher::prefix_range() const {
  // A glob of two literals whose second is empty: \A L0 .* \z.
  const Glob& glob = impl_->glob;
  if (impl_->engine != Impl::Engine::Glob || glob.literals.size() != 2 || !glob.literals.back().empty()) {
    return std::nullopt;
  }
  return PrefixRange{glob.literals.front(), glob.gaps_cross_lines};
}

KeyMatcher compile_key_matcher(const pattern::Hir& hir) {
  using Impl = KeyMatcher::Impl;
  if (auto glob = as_glob(hir)) return KeyMatcher(std::make_unique<const Impl>(*glob));
  std::string prefix = required_prefix(hir);
  if (auto expression = pattern::to_re2_expression(hir)) {
    auto re2 = std::make_unique<RE2>(*expression, pattern::re2_options());
    // RE2 refuses only what exceeds its own budgets; the Pike VM has none.
    if (re2->ok()) {
      return KeyMatcher(std::make_unique<const Impl>(std::move(re2), std::move(prefix)));
    }
  }
  return KeyMatcher(std::make_unique<const Impl>(hir, std::move(prefix)));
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
  auto parsed = pattern::parse_expression(expression);
  if (!parsed) return fail(pattern::refusal_error(parsed.error()));
  return compile_key_matcher(*parsed);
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
