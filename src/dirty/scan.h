// Word-at-a-time byte scanning shared by the encoder and the decoder: finds the next byte
// of a JSON string that is not copied as is (quote, backslash or a control character).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnwell::dirty {

// Index of the first byte in [from, n) that is '"', '\\' or below 0x20; n when there is none.
inline std::size_t find_string_special(const char* s, std::size_t from, std::size_t n) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::size_t i = from;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    // Each term flags the bytes of its kind; the lowest flag is always a true one (a false
    // flag can only stand above a true one), so on a little-endian machine it gives the index.
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t slash = w ^ (ones * '\\');
    const std::uint64_t hit = (((quote - ones) & ~quote) | ((slash - ones) & ~slash) |
                               ((w - ones * 0x20) & ~w)) &
                              highs;
    if (hit != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      }
      break;
    }
    i += 8;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
  }
  return n;
}

}  // namespace tarnwell::dirty
