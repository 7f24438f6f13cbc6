// Decoding of one log line into a record. A line is a record when, after its trailing
// Unicode white space is removed, it is one strict JSON value (RFC 8259) that is either an
// object with the members `key` and `val` exactly once each, both strings (other members of
// any value are ignored), or an array of exactly two strings. Anything else is not a record,
// which is a finding, not an error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwell::dirty {

struct Record {
  std::string key;
  std::string val;
  bool operator==(const Record&) const = default;
};

// The line without the characters of the Unicode White_Space property at its end.
std::string_view trim_trailing_white_space(std::string_view line) noexcept;

// Reusable decoder: the views it returns point into the line or into its own buffers and
// stay valid until its next call, so a scan decodes without allocating per line.
class RecordDecoder {
 public:
  struct View {
    std::string_view key;
    std::string_view val;
  };

  // The record of `line` (valid UTF-8, without its line end), or nothing.
  std::optional<View> decode(std::string_view line);

 private:
  std::string key_buffer_;
  std::string val_buffer_;
  std::string name_buffer_;
};

// A quick test of lines against one key, so that a search fully decodes only the lines
// that could be records of it. Lines in the encoder's own shape are answered from their
// first bytes; any other line may match.
class KeyFilter {
 public:
  explicit KeyFilter(std::string_view key);
  // False only when `line` is surely not a record of the key.
  bool may_match(std::string_view line) const noexcept;

 private:
  std::string spelled_;        // the key as the encoder writes it, between the quotes
  std::size_t first_escape_;   // index of the first backslash in it, or its size
};

// Whether a line whose last byte (a CR before its LF aside) is `last` may be a record: once
// its trailing white space is removed, a record ends with the brace or bracket that closes it.
inline bool may_end_record(unsigned char last) noexcept {
  return last == '}' || last == ']' || last == ' ' || (last >= '\t' && last <= '\r') || last >= 0x80;
}

// One-shot form with owned strings.
std::optional<Record> decode_record(std::string_view line);

}  // namespace tarnwell::dirty
