// The worked examples of the key-pattern dialect (test/fixtures/pattern-examples.json), read
// with just enough JSON for that file: objects, arrays and strings.
#pragma once

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace tarnwell::test {


// The type says which of the other three members holds the value. A parsed value has one of the
// other types, so Null marks a default-built Json such as the one an absent key yields.
struct Json {
  enum class Type { Null, String, Array, Object } type = Type::Null;
  std::string string;
  std::vector<Json> array;
  std::map<std::string, Json> object;
  const Json& operator[](const std::string& key) const {
    // One shared empty value lasts for the whole run, so a lookup of an absent key returns a valid
    // reference and can itself be indexed, as in e["expected"]["matches"].
    static const Json none;
    auto it = object.find(key);
    return it == object.end() ? none : it->second;
  }
  bool has(const std::string& key) const { return object.count(key) != 0; }
};

class JsonReader {
 public:
  explicit JsonReader(std::string text) : s_(std::move(text)) {}
  // Recurses for nested values. Each call leaves i_ just past its own value, which lets the
  // enclosing loop look there for a comma or the closing bracket.
  Json read() {
    skip();
    Json j;
    if (s_[i_] == '{') {
      j.type = Json::Type::Object;
      ++i_;
      skip();
      while (s_[i_] != '}') {
        std::string key = read_string();
        skip();
        ++i_;  // ':'
        j.object[key] = read();
        skip();
        if (s_[i_] == ',') ++i_;
        skip();
      }
      ++i_;
    } else if (s_[i_] == '[') {
      j.type = Json::Type::Array;
      ++i_;
      skip();
      while (s_[i_] != ']') {
        j.array.push_back(read());
        skip();
        if (s_[i_] == ',') ++i_;
        skip();
      }
      ++i_;
    } else {
      j.type = Json::Type::String;
      j.string = read_string();
    }
    return j;
  }

 private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  unsigned hex4() {
    unsigned v = std::stoul(s_.substr(i_, 4), nullptr, 16);
    i_ += 4;
    return v;
  }
  std::string read_string() {
    std::string out;
    ++i_;  // '"'
    while (s_[i_] != '"') {
      if (s_[i_] != '\\') {
        out += s_[i_++];
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          char32_t c = hex4();
          if (c >= 0xD800 && c <= 0xDBFF && s_.compare(i_, 2, "\\u") == 0) {
            i_ += 2;
            c = 0x10000 + ((c - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          append_utf8(out, c);
          break;
        }
        default: out += e;
      }
    }
    ++i_;
    return out;
  }
  std::string s_;
  std::size_t i_ = 0;
};

inline Json load_pattern_examples() {
  std::ifstream in(std::string(TARNWELL_SOURCE_DIR) + "/test/fixtures/pattern-examples.json");
  std::stringstream buf;
  buf << in.rdbuf();
  return JsonReader(buf.str()).read();
}

}  // namespace tarnwell::test
