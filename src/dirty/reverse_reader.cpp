#include "dirty/reverse_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

ReverseLineReader::ReverseLineReader(int fd, std::size_t first_block, std::size_t largest_block)
    : fd_(fd),
      block_(std::max<std::size_t>(first_block, 1)),
      largest_block_(std::max(largest_block, block_)) {}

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
