// The reverse line reader: blocks read from the end, lines split at LF, and each line checked
// to be UTF-8.
#include "dirty/reverse_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/utf8.h"
#include "dirty/os_error.h"

namespace tarnwell::dirty {

namespace {

// One past the last byte of s[0, n) that is not ASCII; 0 when all are.
std::size_t end_of_last_non_ascii(const char* s, std::size_t n) noexcept {
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = n;
  while (i >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, s + i - 32, 32);
    if ((w[0] | w[1] | w[2] | w[3]) & highs) break;
    i -= 32;
  }
  while (i > 0 && static_cast<unsigned char>(s[i - 1]) < 0x80) --i;
  return i;
}

}  // namespace

ReverseLineReader::ReverseLineReader(int fd, std::size_t first_block, std::size_t largest_block,
                                     LineEndTest matters)
    : fd_(fd),
      block_(std::max<std::size_t>(first_block, 1)),
      largest_block_(std::max(largest_block, block_)),
      matters_(matters) {}

ReverseLineReader::Step ReverseLineReader::fail(std::string message) {
  failed_ = true;
  error_ = std::move(message);
  return Step::Error;
}

bool ReverseLineReader::start() {
  if (started_) return !failed_;
  started_ = true;
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    fail(os_error_text(errno));
    return false;
  }
  offset_ = static_cast<std::uint64_t>(st.st_size);
  if (offset_ == 0) {
    done_ = true;
    return true;
  }
  if (!fill()) return false;
  // A final LF ends the last line; it does not begin an empty one.
  at_lf_ = buffer_[end_ - 1] == '\n';
  if (at_lf_) --end_;
  return true;
}

bool ReverseLineReader::fill() {
  const std::size_t keep = end_;
  // A line longer than a block is read in steps as long as what is held of it, so that
  // moving the held part costs no more than reading it.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max(block_, keep), offset_));
  const std::size_t need = want + keep;
  if (need > capacity_) {
    const std::size_t capacity = std::max(need, capacity_ * 2);
    std::unique_ptr<char[]> grown(new char[capacity]);
    if (keep > 0) std::memcpy(grown.get() + want, buffer_.get(), keep);
    buffer_ = std::move(grown);
    capacity_ = capacity;
  } else if (keep > 0) {
    std::memmove(buffer_.get() + want, buffer_.get(), keep);
  }
  const std::uint64_t from = offset_ - want;
  std::size_t got = 0;
  while (got < want) {
    const ssize_t r = ::pread(fd_, buffer_.get() + got, want - got, static_cast<off_t>(from + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      fail(os_error_text(errno));
      return false;
    }
    if (r == 0) {  // the file shrank under us
      fail("failed to fill whole buffer");
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  // The new block's ASCII end joins the known-ASCII start of the bytes kept.
  ascii_to_ = want + (ascii_from_ == 0 ? std::min(ascii_to_, keep) : 0);
  ascii_from_ = end_of_last_non_ascii(buffer_.get(), want);
  offset_ = from;
  end_ = need;
  block_ = std::min(block_ * 2, largest_block_);
  return true;
}

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first index from which s[0, n) can be checked on its own as the rest of a line whose
// earlier bytes are not known: a byte that begins a character, or one after three
// continuation bytes, which no sequence can reach. At most 3.
std::size_t fresh_start(const char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n && i < 3 && is_continuation(s[i])) ++i;
  return i;
}

}  // namespace

// Passes over the line whose last bytes are held, reading the blocks before it to its start
// and keeping no more of it than a block and the few bytes that begin a cut character. Each
// piece is checked from a point where a check of the whole line would also start afresh, so
// the first fault found in the earliest piece is the one a check of the whole line reports.
ReverseLineReader::Step ReverseLineReader::pass_line(std::size_t cr) {
  std::optional<Utf8Error> first_bad;  // valid_up_to counts from the file's start
  const std::uint64_t line_stop = offset_ + end_ - cr;  // the CR before the LF is not the line's
  for (;;) {
    const char* b = buffer_.get();
    const bool last_piece = offset_ + end_ >= line_stop;
    const std::size_t stop = last_piece ? static_cast<std::size_t>(line_stop - offset_) : end_;
    const void* lf = ::memrchr(b, '\n', stop);
    const bool at_start = lf != nullptr || offset_ == 0;
    const std::size_t from = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - b) + 1
                             : offset_ == 0 ? 0
                                            : fresh_start(b, stop);
    if (auto bad = validate_utf8(std::string_view(b + from, stop - from))) {
      // A piece cut short before a later one: its unfinished character meets a byte that
      // cannot continue it.
      if (!bad->error_len && !last_piece) bad->error_len = stop - from - bad->valid_up_to;
      bad->valid_up_to += static_cast<std::size_t>(offset_ + from);
      first_bad = bad;
    }
    if (at_start) {
      const std::uint64_t line_start = offset_ + from;
      if (lf != nullptr) {
        end_ = from - 1;
        at_lf_ = true;
      } else {
        end_ = 0;
        done_ = true;
      }
      lf_free_ = 0;
      ascii_from_ = ascii_to_ = 0;
      if (first_bad) {
        first_bad->valid_up_to -= static_cast<std::size_t>(line_start);
        return fail(describe(*first_bad));
      }
      return Step::Passed;
    }
    end_ = from;  // the bytes that may begin a cut character stay for the block before them
    if (!fill()) return Step::Error;
  }
}

ReverseLineReader::Step ReverseLineReader::next(std::string_view& line) {
  if (!start()) return Step::Error;
  if (done_) return Step::End;
  const char* b = buffer_.get();
  std::size_t begin;
  bool ended_by_lf = at_lf_;
  for (;;) {
    const void* lf = end_ > lf_free_ ? ::memrchr(b, '\n', end_ - lf_free_) : nullptr;
    if (lf != nullptr) {
      begin = static_cast<std::size_t>(static_cast<const char*>(lf) - b) + 1;
      at_lf_ = true;
      break;
    }
    lf_free_ = end_;
    if (offset_ == 0) {  // the file's first line
      begin = 0;
      done_ = true;
      break;
    }
    // Every byte held belongs to this line, whose last byte is the last one held.
    // (With a CR before the LF, the byte before the CR decides, once it is held.)
    if (matters_ != nullptr && end_ >= largest_block_) {
      const std::size_t last = ended_by_lf && b[end_ - 1] == '\r' ? end_ - 1 : end_;
      if (last > 0 && !matters_(static_cast<unsigned char>(b[last - 1]))) return pass_line(end_ - last);
    }
    if (!fill()) return Step::Error;
    b = buffer_.get();
  }
  std::size_t stop = end_;
  end_ = begin == 0 ? 0 : begin - 1;
  lf_free_ = 0;
  if (ended_by_lf && stop > begin && b[stop - 1] == '\r') --stop;
  line = std::string_view(b + begin, stop - begin);
  if (begin < ascii_from_ || stop > ascii_to_) {
    if (auto bad = validate_utf8(line)) return fail(describe(*bad));
  }
  return Step::Line;
}

}  // namespace tarnwell::dirty
