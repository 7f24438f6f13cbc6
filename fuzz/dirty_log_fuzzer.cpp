// A Dirty log's bytes, as another program or a damaged disk may leave them.
//
// The reverse reader, with block sizes taken from the first two bytes so that lines
// straddle reads, must hand out exactly the lines of a plain forward split, last first, and
// stop with an error at the first line (from the end) that is not UTF-8. Every record the
// decoder finds must survive encoding and decoding again, and the key filter must never
// rule out a line that is a record of its key. The store itself, over the same bytes, must
// answer `get` for every key of the log as the last record of that key says.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dirty/decoder.h"
#include "dirty/dirty_store.h"
#include "dirty/encoder.h"
#include "dirty/reverse_reader.h"
#include "common/utf8.h"

namespace {

using namespace tarnwell;
using namespace tarnwell::dirty;

[[noreturn]] void fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The log's lines in file order, split as the format says.
std::vector<std::string_view> forward_lines(std::string_view log) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from < log.size()) {
    const std::size_t lf = log.find('\n', from);
    if (lf == std::string_view::npos) {
      lines.push_back(log.substr(from));
      break;
    }
    std::string_view line = log.substr(from, lf - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    from = lf + 1;
  }
  return lines;
}

// A file of the log's bytes in memory; the path form lets the store open it.
struct MemoryFile {
  explicit MemoryFile(std::string_view bytes) {
    fd = ::memfd_create("dirty-log", 0);
    if (fd < 0) fault("memfd_create");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) fault("write");
      done += static_cast<std::size_t>(w);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~MemoryFile() { ::close(fd); }
  int fd;
  std::string path;
};

void check_reader(const MemoryFile& file, std::size_t first_block, std::size_t largest_block,
                  const std::vector<std::string_view>& lines) {
  ReverseLineReader reader(file.fd, first_block, largest_block);
  std::string_view line;
  for (std::size_t i = lines.size(); i-- > 0;) {
    const bool valid = !validate_utf8(lines[i]);
    const auto step = reader.next(line);
    if (!valid) {
      if (step != ReverseLineReader::Step::Error) fault("a line that is not UTF-8 was handed out");
      if (reader.error() != describe(*validate_utf8(lines[i]))) fault("error text", reader.error());
      if (reader.next(line) != ReverseLineReader::Step::Error) fault("the error did not stick");
      return;
    }
    if (step != ReverseLineReader::Step::Line) fault("reader stopped early", reader.error());
    if (line != lines[i]) fault("line differs", line);
  }
  if (reader.next(line) != ReverseLineReader::Step::End) fault("reader went past the first line");
  if (reader.next(line) != ReverseLineReader::Step::End) fault("end did not stick");
}

void check_decoder(std::string_view line) {
  RecordDecoder decoder;
  const auto view = decoder.decode(line);
  const auto owned = decode_record(line);
  if (view.has_value() != owned.has_value()) fault("decoders disagree", line);
  if (!view) return;
  if (view->key != owned->key || view->val != owned->val) fault("decoders disagree", line);
  if (validate_utf8(owned->key) || validate_utf8(owned->val)) fault("decoded text is not UTF-8", line);
  if (!KeyFilter(owned->key).may_match(line)) fault("key filter ruled out a record of its key", line);
  std::string encoded = encode_record(owned->key, owned->val);
  if (encoded.back() != '\n' || encoded.find('\n') != encoded.size() - 1) fault("encoded line spans lines", line);
  encoded.pop_back();
  const auto again = decode_record(encoded);
  if (!again || *again != *owned) fault("record did not survive encoding", line);
}

void check_store(const MemoryFile& file, const std::vector<std::string_view>& lines) {
  auto store = DirtyStore::create(file.path);
  if (!store) fault("open", store.error().message);
  // Each key's answer by the rule: the last record of it, unless a bad line comes first.
  std::vector<std::string> keys;
  for (std::string_view line : lines) {
    if (validate_utf8(line)) continue;
    if (auto r = decode_record(line)) keys.push_back(r->key);
  }
  keys.push_back("absent from every line");
  for (const std::string& key : keys) {
    std::optional<std::optional<std::string>> expected;  // nothing: the scan must fail
    for (std::size_t i = lines.size(); i-- > 0;) {
      if (validate_utf8(lines[i])) break;
      const auto r = decode_record(lines[i]);
      if (r && r->key == key) {
        expected.emplace(r->val == kRemovalMarker ? std::nullopt : std::optional(r->val));
        break;
      }
      if (i == 0) expected.emplace(std::nullopt);
    }
    if (lines.empty()) expected.emplace(std::nullopt);
    const auto got = (*store)->get(key);
    if (!expected) {
      if (got) fault("get read past a line that is not UTF-8", key);
      if (got.error().message.rfind("File error: ", 0) != 0) fault("get error", got.error().message);
    } else if (!got || *got != *expected) {
      fault("get differs from the last record of its key", key);
    }
  }
  auto all = (*store)->findKeys("*", std::nullopt);
  if (!all && all.error().message.rfind("File error: ", 0) != 0) fault("findKeys error", all.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t first_block = 1 + data[0] % 64;
  const std::size_t largest_block = first_block << (data[1] % 5);
  const std::string_view log(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string_view> lines = forward_lines(log);
  const MemoryFile file(log);
  check_reader(file, first_block, largest_block, lines);
  check_reader(file, ReverseLineReader::kFirstBlock, ReverseLineReader::kLargestBlock, lines);
  for (std::string_view line : lines) {
    if (!validate_utf8(line)) check_decoder(line);
  }
  check_store(file, lines);
  return 0;
}
