// The reverse line reader: line splitting, CR before LF, long lines, UTF-8 checks, system
// errors, and the file position left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "dirty/reverse_reader.h"

namespace tarnwell::dirty {
namespace {

// A temporary file holding the given bytes, open for reading.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    char name[] = "/tmp/tarnwell-reverse-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

struct Outcome {
  std::vector<std::string> lines;  // last line first
  std::string error;               // empty when the first line was reached
};

Outcome read_all(int fd, std::size_t first_block, std::size_t largest_block) {
  ReverseLineReader reader(fd, first_block, largest_block);
  Outcome out;
  std::string_view line;
  for (;;) {
    auto step = reader.next(line);
    if (step == ReverseLineReader::Step::End) break;
    if (step == ReverseLineReader::Step::Error) {
      out.error = reader.error();
      EXPECT_EQ(reader.next(line), ReverseLineReader::Step::Error);  // stays failed
      break;
    }
    out.lines.emplace_back(line);
  }
  EXPECT_EQ(reader.next(line), out.error.empty() ? ReverseLineReader::Step::End
                                                 : ReverseLineReader::Step::Error);
  return out;
}

// Every case is read with blocks so small that lines, CR LF pairs and UTF-8 sequences are
// cut at every place, and with the real block sizes.
void expect_lines(const std::string& bytes, const std::vector<std::string>& lines,
                  const std::string& error = "") {
  TempFile file(bytes);
  const std::pair<std::size_t, std::size_t> blocks[] = {
      {1, 1}, {2, 2}, {3, 3}, {1, 7}, {5, 64}, {ReverseLineReader::kFirstBlock,
                                                ReverseLineReader::kLargestBlock}};
  for (auto [first, largest] : blocks) {
    Outcome got = read_all(file.fd(), first, largest);
    EXPECT_EQ(got.lines, lines) << "blocks " << first << ".." << largest;
    EXPECT_EQ(got.error, error) << "blocks " << first << ".." << largest;
  }
}

TEST(DirtyReverseReader, SplitsLines) {
  expect_lines("", {});
  expect_lines("\n", {""});
  expect_lines("a", {"a"});
  expect_lines("a\n", {"a"});
  expect_lines("a\nb", {"b", "a"});
  expect_lines("a\nb\n", {"b", "a"});
  expect_lines("a\n\nb\n", {"b", "", "a"});
  expect_lines("\n\n", {"", ""});
  expect_lines("\na", {"a", ""});
  expect_lines("a\n\n", {"", "a"});
  expect_lines("first line\nsecond, longer line\nthird\n", {"third", "second, longer line", "first line"});
}

TEST(DirtyReverseReader, DropsOnlyTheCrBeforeAnLf) {
  expect_lines("a\r\nb\r\n", {"b", "a"});
  expect_lines("a\r\n\r\n", {"", "a"});
  expect_lines("\r\n", {""});
  expect_lines("a\rb\n", {"a\rb"});      // a CR inside a line stays
  expect_lines("a\r\r\n", {"a\r"});      // only the one just before the LF goes
  expect_lines("a\nb\r", {"b\r", "a"});  // no LF after it: it stays
  expect_lines("\r", {"\r"});
}

TEST(DirtyReverseReader, KeepsLongLinesWhole) {
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  const std::string other(200000, 'y');
  TempFile file(other + "\n" + big + "\n" + "z\r\n");
  Outcome got = read_all(file.fd(), ReverseLineReader::kFirstBlock, ReverseLineReader::kLargestBlock);
  EXPECT_EQ(got.error, "");
  ASSERT_EQ(got.lines.size(), 3u);
  EXPECT_EQ(got.lines[0], "z");
  EXPECT_EQ(got.lines[1], big);
  EXPECT_EQ(got.lines[2], other);
}

TEST(DirtyReverseReader, ChecksEveryLineIsUtf8) {
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", grin = "\xf0\x9f\x98\x80";
  expect_lines(e_acute + euro + grin + "\n" + grin + "\r\n", {grin, e_acute + euro + grin});
  // Lines after the bad one (nearer the end) are read; the bad one stops the reading.
  expect_lines("ok\nab\xff\ncd\n", {"cd"}, "invalid utf-8 sequence of 1 bytes from index 2");
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // stray continuation byte
      {"a\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},  // never a lead byte
      {"ab\xf5", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},  // truncated, then ASCII
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"xyz\xe2\x82", "incomplete utf-8 byte sequence from index 3"},  // ends inside a sequence
      {"\xf0\x9f", "incomplete utf-8 byte sequence from index 0"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
  };
  for (const Case& c : cases) {
    expect_lines("good\n" + c.line + "\nlast\n", {"last"}, c.error);
    // The CR that a CR LF drops is not part of the line when it is checked.
    expect_lines(c.line + "\r\n", {}, c.error);
  }
}

TEST(DirtyReverseReader, ReportsASystemError) {
  ReverseLineReader reader(-1);
  std::string_view line;
  EXPECT_EQ(reader.next(line), ReverseLineReader::Step::Error);
  EXPECT_EQ(reader.error(), "Bad file descriptor (os error 9)");
}

TEST(DirtyReverseReader, LeavesTheFilePositionAlone) {
  TempFile file("a\nb\n");
  ASSERT_EQ(::lseek(file.fd(), 1, SEEK_SET), 1);
  Outcome got = read_all(file.fd(), 2, 2);
  EXPECT_EQ(got.lines, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(::lseek(file.fd(), 0, SEEK_CUR), 1);
}


// Only lines that end in a closing brace matter.
bool brace_matters(unsigned char last) noexcept { return last == '}'; }

// The steps of a reader that passes over long lines that do not matter; nothing: passed.
std::pair<std::vector<std::optional<std::string>>, std::string> read_passing(
    int fd, std::size_t first_block, std::size_t largest_block) {
  ReverseLineReader reader(fd, first_block, largest_block, brace_matters);
  std::vector<std::optional<std::string>> steps;
  std::string_view line;
  for (;;) {
    switch (reader.next(line)) {
      case ReverseLineReader::Step::End: return {steps, ""};
      case ReverseLineReader::Step::Error: return {steps, reader.error()};
      case ReverseLineReader::Step::Line: steps.emplace_back(std::string(line)); break;
      case ReverseLineReader::Step::Passed: steps.emplace_back(); break;
    }
  }
}

// Passing over a long line holds only a block of it, yet finds the same lines and the same
// UTF-8 fault, at the same index, as reading every line whole.
TEST(DirtyReverseReader, PassesOverLongLinesThatDoNotMatterAsIfItHeldThem) {
  const char pool[] = {'a', '}', '\n', '\r', '\x80', '\xc3', '\xa9', '\xe2', '\x82', '\xac',
                       '\xf0', '\x9f', '\x98', '\xed', '\xa0', '\xff'};
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    const std::size_t length = random() % 120;
    // Mostly text that is UTF-8, so that faults are few and lie anywhere.
    for (std::size_t i = 0; i < length; ++i) {
      if (random() % 6 != 0) {
        const char* texts[] = {"ab", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\n", "}", "\r\n"};
        bytes += texts[random() % 7];
      } else {
        bytes += pool[random() % sizeof pool];
      }
    }
    TempFile file(bytes);
    const Outcome whole = read_all(file.fd(), 1, 1 << 20);
    for (auto [first, largest] : {std::pair<std::size_t, std::size_t>{1, 1}, {1, 3}, {2, 4}, {3, 9}, {4, 16}}) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", blocks " << first << ".." << largest);
      auto [steps, error] = read_passing(file.fd(), first, largest);
      EXPECT_EQ(error, whole.error);
      ASSERT_EQ(steps.size(), whole.lines.size());
      for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i]) {
          EXPECT_EQ(*steps[i], whole.lines[i]);
        } else {
          const std::string& held = whole.lines[i];
          EXPECT_GE(held.size() + 1, largest);  // a CR before the LF is held, not handed out
          ASSERT_FALSE(held.empty());
          EXPECT_NE(held.back(), '}');
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwell::dirty
