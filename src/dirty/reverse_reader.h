// Reads a file's lines from the last to the first with positional reads of large blocks
// from the end; the file position of the handle is never moved.
//
// Lines end at LF; a CR just before that LF is not part of the line. An LF that is the
// file's last byte starts no empty line. Every line handed out is checked to be UTF-8;
// one that is not stops the reading with the decoder's description of the fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwell::dirty {

class ReverseLineReader {
 public:
  // A read starts small, so that a key written lately is found cheaply, and doubles up to
  // the largest block.
  static constexpr std::size_t kFirstBlock = 64 * 1024;
  static constexpr std::size_t kLargestBlock = 1024 * 1024;

  enum class Step { Line, Passed, End, Error };

  // Whether a line that ends with `last` (the byte before its line end, a CR before an LF
  // aside) may matter to the caller.
  using LineEndTest = bool (*)(unsigned char last) noexcept;

  // Reads `fd` as it is now (its size is taken at the first step); `fd` stays owned by the
  // caller. With `matters`, a line longer than the largest block that does not matter by its
  // last byte is passed over without being held: it is checked to be UTF-8 a block at a time
  // and reported as Passed, so a huge line of junk costs no more memory than a block.
  explicit ReverseLineReader(int fd, std::size_t first_block = kFirstBlock,
                             std::size_t largest_block = kLargestBlock,
                             LineEndTest matters = nullptr);
  ReverseLineReader(const ReverseLineReader&) = delete;
  ReverseLineReader& operator=(const ReverseLineReader&) = delete;

  // Takes the file's size and reads the block before it; false on error. The first step
  // does it when it has not been done: a caller that must see the file's end whole while
  // others append calls it under whatever lock keeps writes out.
  bool start();

  // Line: `line` is the previous line, valid until the next step. Passed: the previous line
  // was passed over (see the constructor). End: the first line has been passed. Error:
  // error() tells why; further steps report the same error.
  Step next(std::string_view& line);
  const std::string& error() const { return error_; }

 private:
  bool fill();  // reads the block before the bytes held; false on error
  Step fail(std::string message);
  Step pass_line(std::size_t cr);  // `cr`: 1 when a CR before the LF ends the bytes held

  int fd_;
  std::size_t block_;
  std::size_t largest_block_;
  LineEndTest matters_;
  bool started_ = false;
  bool failed_ = false;
  bool done_ = false;
  std::uint64_t offset_ = 0;   // file offset of buffer_[0]
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;        // buffer_[0, end_) holds the bytes not yet handed out
  std::size_t lf_free_ = 0;    // that many bytes at the end of them are known to hold no LF
  bool at_lf_ = false;         // whether buffer_[end_] was a line's LF
  // buffer_[ascii_from_, ascii_to_) is known to be ASCII: lines within it need no UTF-8 check.
  std::size_t ascii_from_ = 0;
  std::size_t ascii_to_ = 0;
  std::string error_;
};

}  // namespace tarnwell::dirty
