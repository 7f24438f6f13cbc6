// The log line decoder: a table of accepted and refused lines, trailing white space, and the
// key filter that never passes over a record of its key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dirty/decoder.h"
#include "dirty/encoder.h"

namespace tarnwell::dirty {
namespace {

// Checks the log line decoder, the trimming of trailing white space, and the filter that skips
// lines by key. One table of lines goes through both the one-shot decode_record and a reused
// RecordDecoder, and both must give the listed result. The filter's table lists the exact answer
// for each line and key, and a full decode of the same line then confirms that no listed refusal
// hides a matching record. Failures print the row's note or line, and the loops carry on to the
// remaining rows.
struct Case {
  const char* note;
  std::string line;
  // A record of two empty strings still counts as a value, so the "empty strings" row stays
  // distinct from a refused line.
  std::optional<Record> record;  // nothing: not a record
};

// Takes std::string so that a row can pass bytes a C string would cut short: std::string(1, '\0')
// gives the one-byte key of the "escaped NUL" row.
Record R(std::string k, std::string v) { return Record{std::move(k), std::move(v)}; }
const std::optional<Record> kNone;

TEST(DirtyDecoder, AcceptedAndRefusedLines) {
  const Case cases[] = {
      // Accepted shapes.
      {"compact", R"({"key":"a","val":"b"})", R("a", "b")},
      {"spaces between tokens", " { \"key\" : \"a\" , \"val\" : \"b\" } ", R("a", "b")},
      {"tabs, CR and LF as JSON space", "{\t\"key\"\r:\n\"a\",\"val\":\"b\"}", R("a", "b")},
      {"members swapped", R"({"val":"b","key":"a"})", R("a", "b")},
      {"extra members of any kind",
       R"({"n":-1.5e+3,"key":"a","o":{"x":[1,true,false,null,{}]},"val":"b","s":"\u00e9"})",
       R("a", "b")},
      {"extra member named twice", R"({"x":1,"key":"a","x":2,"val":"b"})", R("a", "b")},
      {"array of two strings", R"(["a","b"])", R("a", "b")},
      {"array with spaces", R"([ "a" , "b" ])", R("a", "b")},
      {"empty strings", R"({"key":"","val":""})", R("", "")},
      {"removal marker is a record", R"({"key":"a","val":"UNDEFINED"})", R("a", "UNDEFINED")},
      {"all short escapes", R"({"key":"\"\\\/\b\f\n\r\t","val":"x"})", R("\"\\/\b\f\n\r\t", "x")},
      {"u escapes in both cases", R"({"key":"\u0041\u00e9\u00E9\u20ac","val":"x"})",
       R("A\xc3\xa9\xc3\xa9\xe2\x82\xac", "x")},
      {"escaped NUL", R"({"key":"\u0000","val":"x"})", R(std::string(1, '\0'), "x")},
      {"surrogate pair", R"({"key":"\ud83d\ude00","val":"x"})", R("\xf0\x9f\x98\x80", "x")},
      {"raw UTF-8", "{\"key\":\"\xc3\xa9\xf0\x9f\x98\x80\",\"val\":\"x\"}",
       R("\xc3\xa9\xf0\x9f\x98\x80", "x")},
      {"escaped member name", R"({"k\u0065y":"a","val":"b"})", R("a", "b")},
      {"trailing CR", "{\"key\":\"a\",\"val\":\"b\"}\r", R("a", "b")},
      {"trailing vertical tab and form feed", "{\"key\":\"a\",\"val\":\"b\"}\v\f", R("a", "b")},
      {"trailing Unicode spaces",
       "{\"key\":\"a\",\"val\":\"b\"}\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80"
       "\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       R("a", "b")},
      {"numbers of every form in other members",
       R"({"a":[0,-0,1,-12,0.5,1e5,1E-5,1.25e+10,-0.0e0],"key":"a","val":"b"})", R("a", "b")},
      {"deep but bounded nesting",
       R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"key":"a","val":"b"})",
       R("a", "b")},

      // Refused shapes.
      {"empty line", "", kNone},
      {"blank line", " \t ", kNone},
      {"not JSON", "hello", kNone},
      {"closing brace missing", R"({"key":"a","val":"b")", kNone},
      {"string not closed", R"({"key":"a","val":"b)", kNone},
      {"value followed by more text", R"({"key":"a","val":"b"}x)", kNone},
      {"two values", R"({"key":"a","val":"b"}{"key":"a","val":"b"})", kNone},
      {"key missing", R"({"val":"b"})", kNone},
      {"val missing", R"({"key":"a"})", kNone},
      {"empty object", "{}", kNone},
      {"key named twice", R"({"key":"a","key":"a","val":"b"})", kNone},
      {"val named twice", R"({"key":"a","val":"b","val":"b"})", kNone},
      {"key named twice, once escaped", R"({"key":"a","val":"b","\u006bey":"c"})", kNone},
      {"numeric val", R"({"key":"a","val":1})", kNone},
      {"null val", R"({"key":"a","val":null})", kNone},
      {"object key", R"({"key":{},"val":"b"})", kNone},
      {"array of one string", R"(["a"])", kNone},
      {"array of three strings", R"(["a","b","c"])", kNone},
      {"array with a number", R"(["a",1])", kNone},
      {"trailing comma in object", R"({"key":"a","val":"b",})", kNone},
      {"trailing comma in array", R"(["a","b",])", kNone},
      {"single quotes", R"({'key':'a','val':'b'})", kNone},
      {"bare member name", R"({key:"a","val":"b"})", kNone},
      {"raw tab in a string", "{\"key\":\"a\tb\",\"val\":\"b\"}", kNone},
      {"raw LF in a string", "{\"key\":\"a\nb\",\"val\":\"b\"}", kNone},
      {"raw control character in another member", "{\"x\":\"\x01\",\"key\":\"a\",\"val\":\"b\"}", kNone},
      {"unknown escape", R"({"key":"\a","val":"b"})", kNone},
      {"short u escape", R"({"key":"\u00e","val":"b"})", kNone},
      {"bad hex digit", R"({"key":"\u00eg","val":"b"})", kNone},
      {"lone high surrogate", R"({"key":"\ud83d","val":"b"})", kNone},
      {"high surrogate then a letter", R"({"key":"\ud83dx","val":"b"})", kNone},
      {"high surrogate twice", R"({"key":"\ud83d\ud83d","val":"b"})", kNone},
      {"lone low surrogate", R"({"key":"\ude00","val":"b"})", kNone},
      {"lone surrogate in another member", R"({"x":"\ude00","key":"a","val":"b"})", kNone},
      {"leading zero", R"({"x":01,"key":"a","val":"b"})", kNone},
      {"plus sign", R"({"x":+1,"key":"a","val":"b"})", kNone},
      {"dot without digits", R"({"x":1.,"key":"a","val":"b"})", kNone},
      {"leading dot", R"({"x":.5,"key":"a","val":"b"})", kNone},
      {"exponent without digits", R"({"x":1e,"key":"a","val":"b"})", kNone},
      {"hex number", R"({"x":0x1,"key":"a","val":"b"})", kNone},
      {"NaN", R"({"x":NaN,"key":"a","val":"b"})", kNone},
      {"misspelt literal", R"({"x":tru,"key":"a","val":"b"})", kNone},
      {"upper-case literal", R"({"x":True,"key":"a","val":"b"})", kNone},
      {"nesting too deep",
       R"({"x":)" + std::string(1000, '[') + std::string(1000, ']') + R"(,"key":"a","val":"b"})",
       kNone},
      {"vertical tab as leading space", "\v{\"key\":\"a\",\"val\":\"b\"}", kNone},
      {"no-break space between tokens", "{\"key\":\xc2\xa0\"a\",\"val\":\"b\"}", kNone},
      {"top-level string", R"("a")", kNone},
      {"top-level number", "1", kNone},
      {"byte-order mark", "\xef\xbb\xbf{\"key\":\"a\",\"val\":\"b\"}", kNone},
  };
  // Declared outside the loop so that one instance meets every row in turn; a fresh one per row
  // could not show state left over from a longer or refused line.
  RecordDecoder decoder;
  for (const Case& c : cases) {
    EXPECT_EQ(decode_record(c.line), c.record) << c.note;
    // The reusable decoder agrees with the one-shot form, also after earlier lines.
    auto view = decoder.decode(c.line);
    EXPECT_EQ(view.has_value(), c.record.has_value()) << c.note;
    // The fields can be read only when both sides hold a value; if just one does, the check above
    // has already failed the row.
    if (view && c.record) {
      EXPECT_EQ(view->key, c.record->key) << c.note;
      EXPECT_EQ(view->val, c.record->val) << c.note;
    }
  }
}

TEST(DirtyDecoder, TrimsOnlyTrailingWhiteSpace) {
  // Vertical tab and form feed are not JSON white space, yet they are trimmed here; the table
  // above accepts them after the closing brace and refuses a vertical tab before the opening one.
  EXPECT_EQ(trim_trailing_white_space("a \t\r\n\v\f"), "a");
  EXPECT_EQ(trim_trailing_white_space(" a"), " a");
  // U+3000 is three bytes in UTF-8, and all three must go together, or a broken sequence would
  // stay behind the a.
  EXPECT_EQ(trim_trailing_white_space("a\xe3\x80\x80"), "a");
  // Its neighbour U+200A, ending in 8A instead of 8B, is trimmed in the table above, so this row
  // pins the end of that range.
  EXPECT_EQ(trim_trailing_white_space("a\xe2\x80\x8b"), "a\xe2\x80\x8b");  // U+200B is not white space
  // Input made up of white space alone trims down to nothing.
  EXPECT_EQ(trim_trailing_white_space("\xc2\xa0"), "");
  EXPECT_EQ(trim_trailing_white_space(""), "");
}

// The filter of `get` must never pass over a line whose key decodes to the one sought.
TEST(DirtyDecoder, KeyShortcutNeverMissesARecordOfTheKey) {
  struct Case {
    std::string line;
    std::string key;
    // True means only that the line has to be decoded, not that its key matches.
    bool may;
  };
  const Case cases[] = {
      {R"({"key":"a","val":"b"})", "a", true},
      {R"({"key":"ab","val":"b"})", "a", false},
      {R"({"key":"a","val":"b"})", "ab", false},
      {R"({"key":"\u0061","val":"b"})", "a", true},   // another spelling of a
      {R"({"key":"x\/","val":"b"})", "x/", true},
      {R"({"key":"a\"b","val":"b"})", "a\"b", true},
      {R"({"key":"a\u001B","val":"b"})", "a\x1b", true},
      {R"(["a","b"])", "a", true},
      {R"(["c","b"])", "a", false},
      {R"({"val":"b","key":"a"})", "a", true},        // not the encoder's shape: decode
      {R"( {"key":"a","val":"b"})", "a", true},
      {R"({"key":"a)", "a", false},                   // truncated
      {R"({"key":"a)", "ab", false},
      {R"({"key":"a\"b","val":"b"})", "a\"c", true},   // the common start holds an escape
      {R"({"key":"a\u0062c","val":"b"})", "abc", true},
      {R"({"key":"abcdefghijklmnopqrstu","val":"b"})", "abcdefghijklmnopqrst", false},
      {R"({"key":"abcdefghijklmnopqrst","val":"b"})", "abcdefghijklmnopqrst", true},
      {R"({"key":"abcdefghijklmnopqrs\u0074","val":"b"})", "abcdefghijklmnopqrst", true},
  };
  for (const Case& c : cases) {
    // Compares the exact answer, so a filter that let every line through would fail here as well.
    EXPECT_EQ(KeyFilter(c.key).may_match(c.line), c.may) << c.line;
    auto record = decode_record(c.line);
    // A truncated line decodes to no record, so passing over it loses nothing.
    if (record && record->key == c.key) {
      // Tests the table's answer rather than the filter's; the first check ties the two together,
      // so a row wrongly listed as false cannot excuse a missed record.
      EXPECT_TRUE(c.may) << c.line;
    }
  }
}

}  // namespace
}  // namespace tarnwell::dirty
