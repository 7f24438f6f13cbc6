// The compact JSON line of one log record.
#include "dirty/encoder.h"

#include "dirty/scan.h"

namespace tarnwell::dirty {

// Builds a record's line by appending to the caller's string: append_record_line puts fixed JSON
// punctuation around two append_json_string calls, which copy ordinary runs whole and escape only
// the bytes where find_string_special stops.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t j = find_string_special(s, i, n);
    out.append(s + i, j - i);
    // No special byte is left, and s[n] lies outside the view, so it must not be read.
    if (j == n) break;
    const auto c = static_cast<unsigned char>(s[j]);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case 0x08: out.append("\\b", 2); break;
      case 0x09: out.append("\\t", 2); break;
      case 0x0A: out.append("\\n", 2); break;
      case 0x0C: out.append("\\f", 2); break;
      case 0x0D: out.append("\\r", 2); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 6);
      }
    }
    i = j + 1;
  }
  out.push_back('"');
}

void append_record_line(std::string& out, std::string_view key, std::string_view value) {
  // The explicit length must match the literal's bytes, escapes counted once.
  out.append("{\"key\":", 7);
  append_json_string(out, key);
  out.append(",\"val\":", 7);
  append_json_string(out, value);
  out.append("}\n", 2);
}

std::string encode_record(std::string_view key, std::string_view value) {
  std::string line;
  // Only a starting capacity; longer records still grow the string.
  line.reserve(128);
  append_record_line(line, key, value);
  return line;
}

}  // namespace tarnwell::dirty
