// A small Pike VM over Unicode scalar values: every thread advances in lockstep over the key,
// at most one thread per instruction, so a search costs at most (key length x program size)
// steps whatever the expression. Used for what RE2 cannot express, the Unicode \b and \B.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "pattern/hir.h"

namespace tarnwell::pattern {

class PikeProgram {
 public:
  explicit PikeProgram(const Hir& hir);

  // Whether the expression matches somewhere in `text` (UTF-8; a byte that does not begin
  // a well-formed sequence is a unit of its own that no class contains and no word holds).
  bool search(std::string_view text) const;

  std::size_t size() const { return insts_.size(); }

 private:
  enum class Op : std::uint8_t { Char, Set, Split, Jump, Assert, Match };
  struct Inst {
    Op op;
    Look look;            // Assert
    std::uint32_t x = 0;  // Char: code point; Set: set index; Split, Jump: first target
    std::uint32_t y = 0;  // Split: second target
  };

  class Compiler;

  std::vector<Inst> insts_;
  std::vector<CodePointSet> sets_;
  bool anchored_start_ = false;  // every match begins at the start of the text
};

}  // namespace tarnwell::pattern
