// A small Pike VM over Unicode scalar values: every thread advances in lockstep over the key,
// at most one thread per instruction, so a search costs at most (key length x program size)
// steps whatever the expression. Used for what RE2 cannot express, the Unicode \b and \B.
//
// A program keeps its thread lists between searches, so a search costs what it visits, not
// the program's size. That makes `search` unsafe to call on one program from two threads at
// once: a program belongs to one thread at a time.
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

 private:
  enum class Op : std::uint8_t { Char, Set, Split, Jump, Assert, Match };
  struct Inst {
    Op op;
    Look look;            // Assert
    std::uint32_t x = 0;  // Char: code point; Set: set index; Split, Jump: first target
    std::uint32_t y = 0;  // Split: second target
  };

  class Compiler;

  // A set of instruction indices in insertion order, cleared in constant time: `sparse_`
  // is trusted only where it points back into the live part of `dense_`.
  class ThreadList {
   public:
    void resize(std::size_t n) {
      sparse_.resize(n);
      dense_.resize(n);
    }
    bool insert(std::uint32_t pc) {
      const std::uint32_t i = sparse_[pc];
      if (i < size_ && dense_[i] == pc) return false;
      sparse_[pc] = static_cast<std::uint32_t>(size_);
      dense_[size_++] = pc;
      return true;
    }
    void clear() { size_ = 0; }
    bool empty() const { return size_ == 0; }
    const std::uint32_t* begin() const { return dense_.data(); }
    const std::uint32_t* end() const { return dense_.data() + size_; }

   private:
    std::vector<std::uint32_t> sparse_;
    std::vector<std::uint32_t> dense_;
    std::size_t size_ = 0;
  };

  // Working memory of `search`, sized for the program once.
  struct Scratch {
    ThreadList current;
    ThreadList next;
    std::vector<std::uint32_t> stack;
  };

  std::vector<Inst> insts_;
  std::vector<CodePointSet> sets_;
  bool anchored_start_ = false;  // every match begins at the start of the text
  mutable Scratch scratch_;
};

}  // namespace tarnwell::pattern
