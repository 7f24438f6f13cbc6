// UTF-8 validation with the decoder's own error texts, shared by argument reading,
// the SQLite store's text checks and the Dirty log reader; and the one UTF-8 encoder.
#pragma once

#include <cstddef>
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

// Appends the encoding of `c`, a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Error& error);

}  // namespace tarnwell
