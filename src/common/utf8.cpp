// UTF-8 validation and its error texts, the ASCII test, and the encoder.
#include "common/utf8.h"

#include <cstdint>
#include <cstring>

namespace tarnwell {

// Finds the first fault in UTF-8 bytes as an offset and length, which describe turns into text,
// and separately tests for ASCII and encodes code points. validate_utf8 skips ASCII runs, then
// takes one multi-byte sequence at a time: the lead byte fixes its length and which second bytes
// may follow.
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case: test eight bytes at a time.
    if (s[i] < 0x80) {
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ULL) break;
        i += 8;
      }
      while (i < n && s[i] < 0x80) ++i;
      if (i == n) break;
    }
    const unsigned char lead = s[i];
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      len = 3;
      // E0 followed by less than A0 would encode a value that fits two bytes; ED followed by more
      // than 9F would encode a surrogate, from U+D800.
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      len = 4;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return Utf8Error{i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      // Input that ends early gives no length: E2 82 at the end is incomplete, whereas E2 82 41
      // fails at k = 2, the length of the good prefix.
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      const unsigned char c = s[i + k];
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Error{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

bool is_ascii(std::string_view bytes) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, 8);
    high |= word;
  }
  // Each tail byte lands in the lowest byte of the word, whose top bit the mask also tests.
  for (; i < n; ++i) high |= s[i];
  return (high & 0x8080808080808080ULL) == 0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // U+20AC gives E2 82 AC: 4, 6 and 6 bits from the top.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string describe(const Utf8Error& error) {
  if (error.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error.error_len) + " bytes from index " +
           std::to_string(error.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
}

}  // namespace tarnwell
