#include <gtest/gtest.h>

#include <string>

#include "dirty/decoder.h"
#include "dirty/encoder.h"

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
