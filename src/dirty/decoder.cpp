// The strict JSON reader of one log line, the decoding of a record from it, and the filter
// that passes over lines that cannot name a key.
#include "dirty/decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/utf8.h"
#include "dirty/encoder.h"
#include "dirty/scan.h"

namespace tarnwell::dirty {

namespace {

// Deeper nesting is refused rather than followed, so a hostile line cannot exhaust the stack.
constexpr int kMaxDepth = 128;

int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict RFC 8259 reader over one line. Every function returns false on the first byte
// that the grammar does not allow; the caller then knows the line is not a record.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text.data()), n_(text.size()) {}

  bool at_end() const { return i_ == n_; }
  bool peek(char c) const { return i_ < n_ && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void white_space() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  // Reads a string at the current quote. With Emit, `out` receives its decoded text: a view
  // of the line when it holds no escape, else of `buffer`.
  template <bool Emit>
  bool string(std::string_view& out, std::string& buffer) {
    if (!eat('"')) return false;
    const std::size_t start = i_;
    std::size_t j = find_string_special(s_, i_, n_);
    if (j == n_) return false;
    if (s_[j] == '"') {
      if constexpr (Emit) out = std::string_view(s_ + start, j - start);
      i_ = j + 1;
      return true;
    }
    if constexpr (Emit) buffer.assign(s_ + start, j - start);
    for (;;) {
      const auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"') break;
      if (c < 0x20) return false;
      // A backslash: one escape.
      if (j + 1 >= n_) return false;
      const char e = s_[j + 1];
      char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (simple != 0) {
        if constexpr (Emit) buffer.push_back(simple);
        j += 2;
      } else {
        std::uint32_t cp = 0;
        if (!hex4(j + 2, cp)) return false;
        j += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate without its high half
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (j + 1 >= n_ || s_[j] != '\\' || s_[j + 1] != 'u' || !hex4(j + 2, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return false;  // a high surrogate must be followed by a low one
          }
          j += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if constexpr (Emit) append_utf8(buffer, static_cast<char32_t>(cp));
      }
      const std::size_t k = find_string_special(s_, j, n_);
      if (k == n_) return false;
      if constexpr (Emit) buffer.append(s_ + j, k - j);
      j = k;
    }
    if constexpr (Emit) out = buffer;
    i_ = j + 1;
    return true;
  }

  // Reads and checks any value without keeping it.
  bool skip_value(int depth) {
    if (i_ >= n_) return false;
    switch (s_[i_]) {
      case '{': return skip_object(depth + 1);
      case '[': return skip_array(depth + 1);
      case '"': {
        std::string_view unused;
        return string<false>(unused, unused_buffer_);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

 private:
  bool hex4(std::size_t at, std::uint32_t& cp) const {
    if (at + 4 > n_) return false;
    cp = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(static_cast<unsigned char>(s_[at + k]));
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (n_ - i_ < word.size() || std::memcmp(s_ + i_, word.data(), word.size()) != 0) {
      return false;
    }
    i_ += word.size();
    return true;
  }

  bool digit() const { return i_ < n_ && s_[i_] >= '0' && s_[i_] <= '9'; }
  bool digits() {
    if (!digit()) return false;
    while (digit()) ++i_;
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    eat('-');
    if (eat('0')) {
      // no further integer digits after a leading zero
    } else if (i_ < n_ && s_[i_] >= '1' && s_[i_] <= '9') {
      digits();
    } else {
      return false;
    }
    if (eat('.') && !digits()) return false;
    if (peek('e') || peek('E')) {
      ++i_;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    return true;
  }

  bool skip_object(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;  // the brace
    white_space();
    if (eat('}')) return true;
    for (;;) {
      std::string_view unused;
      if (!string<false>(unused, unused_buffer_)) return false;
      white_space();
      if (!eat(':')) return false;
      white_space();
      if (!skip_value(depth)) return false;
      white_space();
      if (eat('}')) return true;
      if (!eat(',')) return false;
      white_space();
    }
  }

  bool skip_array(int depth) {
    if (depth > kMaxDepth) return false;
    ++i_;  // the bracket
    white_space();
    if (eat(']')) return true;
    for (;;) {
      if (!skip_value(depth)) return false;
      white_space();
      if (eat(']')) return true;
      if (!eat(',')) return false;
      white_space();
    }
  }

  const char* s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string unused_buffer_;  // never written: skipped strings are not emitted
};
}  // namespace

std::string_view trim_trailing_white_space(std::string_view line) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(line.data());
  std::size_t n = line.size();
  while (n > 0) {
    const unsigned char c = s[n - 1];
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      --n;
      continue;
    }
    if (c < 0x80) break;
    // U+0085 and U+00A0
    if (n >= 2 && s[n - 2] == 0xC2 && (c == 0x85 || c == 0xA0)) {
      n -= 2;
      continue;
    }
    if (n < 3) break;
    const unsigned char a = s[n - 3], b = s[n - 2];
    const bool space =
        (a == 0xE1 && b == 0x9A && c == 0x80) ||                             // U+1680
        (a == 0xE2 && b == 0x80 &&                                           // U+2000..U+200A,
         ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) ||  // U+2028, U+2029, U+202F
        (a == 0xE2 && b == 0x81 && c == 0x9F) ||                             // U+205F
        (a == 0xE3 && b == 0x80 && c == 0x80);                               // U+3000
    if (!space) break;
    n -= 3;
  }
  return line.substr(0, n);
}

std::optional<RecordDecoder::View> RecordDecoder::decode(std::string_view line) {
  Parser p(trim_trailing_white_space(line));
  View view;
  p.white_space();
  if (p.eat('[')) {
    p.white_space();
    if (!p.string<true>(view.key, key_buffer_)) return std::nullopt;
    p.white_space();
    if (!p.eat(',')) return std::nullopt;
    p.white_space();
    if (!p.string<true>(view.val, val_buffer_)) return std::nullopt;
    p.white_space();
    if (!p.eat(']')) return std::nullopt;
  } else if (p.eat('{')) {
    bool have_key = false, have_val = false;
    p.white_space();
    if (p.eat('}')) return std::nullopt;
    for (;;) {
      std::string_view name;
      if (!p.string<true>(name, name_buffer_)) return std::nullopt;
      p.white_space();
      if (!p.eat(':')) return std::nullopt;
      p.white_space();
      if (name == "key" || name == "val") {
        bool& seen = name == "key" ? have_key : have_val;
        if (seen) return std::nullopt;  // named twice
        seen = true;
        const bool is_key = name == "key";
        if (!p.string<true>(is_key ? view.key : view.val, is_key ? key_buffer_ : val_buffer_)) {
          return std::nullopt;
        }
      } else if (!p.skip_value(0)) {
        return std::nullopt;
      }
      p.white_space();
      if (p.eat('}')) break;
      if (!p.eat(',')) return std::nullopt;
      p.white_space();
    }
    if (!have_key || !have_val) return std::nullopt;
  } else {
    return std::nullopt;
  }
  p.white_space();
  if (!p.at_end()) return std::nullopt;
  return view;
}

KeyFilter::KeyFilter(std::string_view key) {
  std::string quoted;
  append_json_string(quoted, key);
  spelled_ = quoted.substr(1, quoted.size() - 2);
  first_escape_ = std::min(spelled_.find('\\'), spelled_.size());
}

bool KeyFilter::may_match(std::string_view line) const noexcept {
  const std::string_view encoded_key = spelled_;
  // Called for every line of a scan: compares words, not calls into the library.
  static constexpr char kObject[8] = {'{', '"', 'k', 'e', 'y', '"', ':', '"'};
  const char* s = line.data();
  const std::size_t n = line.size();
  std::size_t at;
  std::uint64_t head, object;
  std::memcpy(&object, kObject, 8);
  if (n >= 8 && (std::memcpy(&head, s, 8), head == object)) {
    at = 8;
  } else if (n >= 2 && s[0] == '[' && s[1] == '"') {
    at = 2;
  } else {
    return true;
  }
  // Length of the common start of the line's key and the key as the encoder spells it.
  const std::size_t k = encoded_key.size();
  const std::size_t limit = std::min(k, n - at);
  std::size_t m = 0;
  while (m + 8 <= limit) {
    std::uint64_t a, b;
    std::memcpy(&a, s + at + m, 8);
    std::memcpy(&b, encoded_key.data() + m, 8);
    if (a != b) break;
    m += 8;
  }
  while (m < limit && s[at + m] == encoded_key[m]) ++m;
  if (m == k && at + k < n && s[at + k] == '"') return true;
  // The key differs from the encoder's spelling. Without a backslash it decodes to its own
  // bytes and so cannot be the key; only another spelling of an escape could still make it
  // so. The common start holds a backslash only if the spelling does.
  if (first_escape_ < m) return true;
  const std::size_t j = find_string_special(s, at + m, n);
  return j < n && s[j] == '\\';
}

std::optional<Record> decode_record(std::string_view line) {
  RecordDecoder decoder;
  auto view = decoder.decode(line);
  if (!view) return std::nullopt;
  return Record{std::string(view->key), std::string(view->val)};
}

}  // namespace tarnwell::dirty
