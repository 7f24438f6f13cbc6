// The Pike VM: compiling a Hir into a program and searching a key with it.
#include "pattern/pike_vm.h"

#include <algorithm>
#include <unordered_map>

#include "common/utf8.h"
#include "pattern/unicode_tables.h"

namespace tarnwell::pattern {

namespace {

// Units that are not scalar values: a malformed byte, and the outside of the text.
constexpr char32_t kInvalid = 0x110000;
constexpr char32_t kOutside = 0x110001;

bool is_ascii_word(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
         c == U'_';
}

bool is_unicode_word(char32_t c) {
  if (c < 0x80) return is_ascii_word(c);
  return c < kInvalid && set_contains(unicode_word_set(), c);
}

bool starts_at_text_start(const Hir& h) {
  switch (h.kind) {
    case Hir::Kind::Look:
      return h.look == Look::StartText;
    case Hir::Kind::Capture:
      return starts_at_text_start(h.children.front());
    case Hir::Kind::Repeat:
      return h.min > 0 && starts_at_text_start(h.children.front());
    case Hir::Kind::Concat:
      return starts_at_text_start(h.children.front());
    case Hir::Kind::Alternation:
      return std::all_of(h.children.begin(), h.children.end(), starts_at_text_start);
    default:
      return false;
  }
}

}  // namespace

class PikeProgram::Compiler {
 public:
  explicit Compiler(PikeProgram& p) : p_(p) {}

  void compile(const Hir& h) {
    switch (h.kind) {
      case Hir::Kind::Empty:
        break;
      case Hir::Kind::Literal:
        for (char32_t c : h.literal) push({Op::Char, Look::StartText, c, 0});
        break;
      case Hir::Kind::Class: {
        // Copies of a repeated class share one set.
        auto [it, added] = set_of_.try_emplace(&h, static_cast<std::uint32_t>(p_.sets_.size()));
        if (added) p_.sets_.push_back(h.set);
        push({Op::Set, Look::StartText, it->second, 0});
        break;
      }
      case Hir::Kind::Look:
        push({Op::Assert, h.look, 0, 0});
        break;
      case Hir::Kind::Capture:
        compile(h.children.front());
        break;
      case Hir::Kind::Concat:
        for (const Hir& child : h.children) compile(child);
        break;
      case Hir::Kind::Alternation: {
        std::vector<std::uint32_t> jumps;
        for (std::size_t i = 0; i + 1 < h.children.size(); ++i) {
          const std::uint32_t split = push({Op::Split, Look::StartText, 0, 0});
          p_.insts_[split].x = here();
          compile(h.children[i]);
          jumps.push_back(push({Op::Jump, Look::StartText, 0, 0}));
          p_.insts_[split].y = here();
        }
        compile(h.children.back());
        for (std::uint32_t j : jumps) p_.insts_[j].x = here();
        break;
      }
      case Hir::Kind::Repeat:
        compile_repeat(h);
        break;
    }
  }

 private:
  // x{n,m}: n copies of x, then m-n optional copies that each may end the repetition;
  // x{n,} with n > 0: n copies, the last of which may jump back to its own start; x*: a
  // loop. No form holds more copies of x than the repetition's size counts, so nested
  // repetitions such as x++++ grow the program by a constant each, not twice over.
  // The preferred branch of a split comes first.
  void compile_repeat(const Hir& h) {
    const Hir& child = h.children.front();
    if (h.max == kUnbounded) {
      for (std::uint32_t i = 1; i < h.min; ++i) compile(child);
      if (h.min > 0) {
        const std::uint32_t body = here();
        compile(child);
        const std::uint32_t split = push({Op::Split, Look::StartText, 0, 0});
        set_split(split, body, here(), h.greedy);
        return;
      }
      const std::uint32_t split = push({Op::Split, Look::StartText, 0, 0});
      const std::uint32_t body = here();
      compile(child);
      push({Op::Jump, Look::StartText, split, 0});
      set_split(split, body, here(), h.greedy);
      return;
    }
    for (std::uint32_t i = 0; i < h.min; ++i) compile(child);
    std::vector<std::uint32_t> splits;
    for (std::uint32_t i = h.min; i < h.max; ++i) {
      splits.push_back(push({Op::Split, Look::StartText, 0, 0}));
      p_.insts_[splits.back()].x = here();
      compile(child);
    }
    for (std::uint32_t s : splits) set_split(s, p_.insts_[s].x, here(), h.greedy);
  }

  void set_split(std::uint32_t split, std::uint32_t take, std::uint32_t skip, bool greedy) {
    p_.insts_[split].x = greedy ? take : skip;
    p_.insts_[split].y = greedy ? skip : take;
  }

  std::uint32_t here() const { return static_cast<std::uint32_t>(p_.insts_.size()); }
  std::uint32_t push(Inst inst) {
    p_.insts_.push_back(inst);
    return here() - 1;
  }

  PikeProgram& p_;
  std::unordered_map<const Hir*, std::uint32_t> set_of_;
};

PikeProgram::PikeProgram(const Hir& hir) {
  Compiler(*this).compile(hir);
  insts_.push_back({Op::Match, Look::StartText, 0, 0});
  anchored_start_ = starts_at_text_start(hir);
  scratch_.current.resize(insts_.size());
  scratch_.next.resize(insts_.size());
}

namespace {

// What the zero-width assertions see at one position.
struct Position {
  char32_t before;  // kOutside at the start
  char32_t after;   // kOutside at the end

  bool holds(Look look) const {
    switch (look) {
      case Look::StartText: return before == kOutside;
      case Look::EndText: return after == kOutside;
      case Look::StartLine: return before == kOutside || before == U'\n';
      case Look::EndLine: return after == kOutside || after == U'\n';
      case Look::WordUnicode: return is_unicode_word(before) != is_unicode_word(after);
      case Look::NotWordUnicode: return is_unicode_word(before) == is_unicode_word(after);
      case Look::WordAscii: return is_ascii_word(before) != is_ascii_word(after);
      case Look::NotWordAscii: return is_ascii_word(before) == is_ascii_word(after);
    }
    return false;
  }
};

}  // namespace

bool PikeProgram::search(std::string_view text) const {
  ThreadList& current = scratch_.current;
  ThreadList& next = scratch_.next;
  std::vector<std::uint32_t>& stack = scratch_.stack;
  current.clear();
  stack.clear();

  // Follows jumps, splits and assertions from `pc`; keeps the instructions that consume a
  // unit or match.
  auto add = [&](ThreadList& list, std::uint32_t start, const Position& at) {
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint32_t pc = stack.back();
      stack.pop_back();
      if (!list.insert(pc)) continue;
      const Inst& inst = insts_[pc];
      switch (inst.op) {
        case Op::Jump:
          stack.push_back(inst.x);
          break;
        case Op::Split:
          stack.push_back(inst.y);
          stack.push_back(inst.x);
          break;
        case Op::Assert:
          if (at.holds(inst.look)) stack.push_back(pc + 1);
          break;
        default:
          break;
      }
    }
  };

  std::size_t i = 0;
  Position at{kOutside, text.empty() ? kOutside : next_code_point(text, i, kInvalid)};
  for (bool first = true;; first = false) {
    // A new attempt begins at every position, unless matches can begin only at the start.
    if (first || !anchored_start_) add(current, 0, at);
    if (current.empty()) return false;
    if (at.after == kOutside) break;
    const char32_t unit = at.after;
    const Position following{unit, i < text.size() ? next_code_point(text, i, kInvalid) : kOutside};
    next.clear();
    for (std::uint32_t pc : current) {
      const Inst& inst = insts_[pc];
      switch (inst.op) {
        case Op::Match:
          return true;
        case Op::Char:
          if (unit == inst.x) add(next, pc + 1, following);
          break;
        case Op::Set:
          if (unit < kInvalid && set_contains(sets_[inst.x], unit)) add(next, pc + 1, following);
          break;
        default:
          break;
      }
    }
    std::swap(current, next);
    at = following;
  }
  for (std::uint32_t pc : current) {
    if (insts_[pc].op == Op::Match) return true;
  }
  return false;
}

}  // namespace tarnwell::pattern
