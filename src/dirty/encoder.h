// Encoding of one log record: the compact JSON object {"key":...,"val":...} and one LF.
#pragma once

#include <string>
#include <string_view>

namespace tarnwell::dirty {

// The value that marks a key as removed.
inline constexpr std::string_view kRemovalMarker = "UNDEFINED";

// Appends `text` as a JSON string: quote, text with the escapes of the log format, quote.
void append_json_string(std::string& out, std::string_view text);

// Appends the whole line of the record (key, value), its LF included.
void append_record_line(std::string& out, std::string_view key, std::string_view value);

// The line of the record (key, value), its LF included.
std::string encode_record(std::string_view key, std::string_view value);

}  // namespace tarnwell::dirty
