// UTF-8 validation with the decoder's own error texts, shared by argument reading,
// the SQLite store's text checks and the Dirty log reader; and the one UTF-8 encoder and
// decoder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell {

struct Utf8Error {
  std::size_t valid_up_to = 0;          // byte index of the first byte not in a valid sequence
  std::optional<std::size_t> error_len; // length of the invalid sequence; absent = input ends inside one
};

// Nothing when the bytes are valid UTF-8; otherwise where and how they are not, by the
// Unicode rule of maximal subparts.
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

// Whether every byte is below 0x80: such bytes read the same as UTF-8 and as Latin-1.
bool is_ascii(std::string_view bytes) noexcept;

// Whether every byte of text[from..] is ASCII and whether one is a line feed, found eight
// bytes at a time. A short end is read as the last eight bytes of `text`, with the bytes
// before `from` replaced by blanks, so that keys a little longer than a prefix take one step.
struct AsciiScan {
  bool ascii;
  bool line_feed;
};
inline AsciiScan scan_ascii_and_line_feeds(std::string_view text, std::size_t from) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t high = 0;
  std::uint64_t zero = 0;  // high bits set at least where a byte was a line feed
  auto step = [&](std::uint64_t word) {
    high |= word;
    const std::uint64_t x = word ^ (kOnes * '\n');
    zero |= (x - kOnes) & ~x;
  };
  const char* s = text.data() + from;
  std::size_t n = text.size() - from;
  for (; n >= 8; s += 8, n -= 8) {
    std::uint64_t word;
    std::memcpy(&word, s, 8);
    step(word);
  }
  bool line_feed = false;
  if (n > 0 && text.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + text.size() - 8, 8);
    // Which bytes of the word are the last n in memory.
    const std::uint64_t keep = std::endian::native == std::endian::little ? ~0ULL << (8 * (8 - n))
                                                                          : (1ULL << (8 * n)) - 1;
    step((word & keep) | (kOnes * ' ' & ~keep));
  } else {
    for (; n > 0; ++s, --n) {
      high |= static_cast<unsigned char>(*s);
      line_feed |= *s == '\n';
    }
  }
  return AsciiScan{(high & kHigh) == 0, line_feed || (zero & kHigh) != 0};
}

// A text a store hands to the class surface: a view of its UTF-8 bytes, and whether they are
// all ASCII, which the store learnt when it took the text. The surface builds an ASCII text
// as Latin-1, sparing the host's UTF-8 decoding.
struct StoredText {
  std::string_view bytes;
  bool ascii = false;
};

// A key and its value, as a range read hands them out.
struct StoredPair {
  StoredText key;
  StoredText value;
};

// Decodes the well-formed sequence at `i` and moves past it; a byte that does not begin one
// yields `invalid` and is passed alone. `i` must be inside `s`.
inline char32_t next_code_point(std::string_view s, std::size_t& i, char32_t invalid) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return invalid;
  }
  if (s.size() - i < len) {
    ++i;
    return invalid;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return invalid;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return invalid;
  }
  i += len;
  return c;
}

// Appends the encoding of `c`, a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

}  // namespace tarnwell
