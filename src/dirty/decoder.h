// Decoding of one log line into a record. A line is a record when, after its trailing
// Unicode white space is removed, it is one strict JSON value (RFC 8259) that is either an
// object with the members `key` and `val` exactly once each, both strings (other members of
// any value are ignored), or an array of exactly two strings. Anything else is not a record,
// which is a finding, not an error.
#pragma once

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

  // False only when `line` is surely not a record whose key is `encoded_key` decoded, where
  // `encoded_key` is the key as the encoder writes it (between the quotes). Lines in the
  // encoder's own shape are answered from their first bytes; others say true.
  static bool may_have_key(std::string_view line, std::string_view encoded_key) noexcept;

 private:
  std::string key_buffer_;
  std::string val_buffer_;
  std::string name_buffer_;
  std::string skip_buffer_;
};

// One-shot form with owned strings.
std::optional<Record> decode_record(std::string_view line);

}  // namespace tarnwell::dirty
