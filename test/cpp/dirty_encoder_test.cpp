// The log line encoder: the compact line, the escapes, every byte round-tripped, and the
// removal marker.
#include <gtest/gtest.h>

#include <string>

#include "dirty/decoder.h"
#include "dirty/encoder.h"
#include "dirty/scan.h"

namespace tarnwell::dirty {
namespace {

TEST(DirtyEncoder, WritesTheCompactLine) {
  EXPECT_EQ(encode_record("a", "b"), "{\"key\":\"a\",\"val\":\"b\"}\n");
  EXPECT_EQ(encode_record("a", "b").size(), 22u);
  EXPECT_EQ(encode_record("", ""), "{\"key\":\"\",\"val\":\"\"}\n");
  EXPECT_EQ(encode_record("k", kRemovalMarker), "{\"key\":\"k\",\"val\":\"UNDEFINED\"}\n");
}

TEST(DirtyEncoder, EscapesTable) {
  struct Case {
    std::string in;
    std::string out;  // between the quotes
  };
  const Case cases[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b", "\\b"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x1b", "\\u001b"},
      {"\x1f", "\\u001f"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},  // raw UTF-8 stays raw
      {"a quote \" and a backslash \\ and a tab \t in a longer run of text",
       "a quote \\\" and a backslash \\\\ and a tab \\t in a longer run of text"},
      {"0123456789abcdef\x1f", "0123456789abcdef\\u001f"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, "\"" + c.out + "\"") << "input bytes: " << c.in.size();
  }
}

TEST(DirtyEncoder, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 0x80; ++b) all.push_back(static_cast<char>(b));
  all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  const std::string line = encode_record(all, all);
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // a record never spans two lines
  EXPECT_EQ(line.find('\r'), std::string::npos);
  auto back = decode_record(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, all);
  EXPECT_EQ(back->val, all);
}

TEST(DirtyEncoder, RemovalAndSetOfTheMarkerAreTheSameLine) {
  EXPECT_EQ(encode_record("k", "UNDEFINED"), encode_record("k", kRemovalMarker));
}

}  // namespace
}  // namespace tarnwell::dirty

namespace tarnwell::dirty {
namespace {

// The word-at-a-time scan must name the first special byte wherever it stands, also when
// bytes that look alike to the bit tricks (0x20, 0x7f, 0xa2, 0xdc, 0xff) stand around it.
TEST(DirtyScan, FindsTheFirstSpecialByteAtEveryPlace) {
  const char specials[] = {'"', '\\', '\0', '\x01', '\x1f'};
  const char fillers[] = {'a', ' ', '\x7f', '\xa2', '\xdc', '\xff', '!', ']'};
  for (char filler : fillers) {
    for (std::size_t n = 0; n <= 20; ++n) {
      const std::string plain(n, filler);
      EXPECT_EQ(find_string_special(plain.data(), 0, n), n);
      for (char special : specials) {
        for (std::size_t at = 0; at < n; ++at) {
          std::string s = plain;
          s[at] = special;
          if (at + 1 < n) s[at + 1] = '"';  // a second special byte later does not count
          for (std::size_t from = 0; from <= at; ++from) {
            ASSERT_EQ(find_string_special(s.data(), from, n), at)
                << "filler " << int(filler) << " special " << int(special) << " at " << at;
          }
          EXPECT_EQ(find_string_special(s.data(), 0, at), at);  // not beyond the end given
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell::dirty
