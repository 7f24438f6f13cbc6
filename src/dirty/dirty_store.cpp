// The `Dirty` store's calls over its log: the file lock, appends of whole lines, and the scans
// from the end that serve get and findKeys.
#include "dirty/dirty_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "common/random_seed.h"
#include "common/utf8.h"
#include "dirty/decoder.h"
#include "dirty/encoder.h"
#include "dirty/key_set.h"
#include "dirty/os_error.h"
#include "dirty/reverse_reader.h"
#include "pattern/key_pattern.h"

namespace tarnwell {

namespace {

StoreError file_error(std::string_view text) {
  return from_reason("File error: " + std::string(text));
}

StoreError reader_error(const dirty::ReverseLineReader& reader) {
  return file_error(reader.error());
}

// An advisory lock on the whole log, held by one call. Every instance has its own open file,
// so the lock separates instances in one process as it separates processes. Writers hold it
// exclusively around the look at the log's end and the write; readers hold it shared only
// while they take the log's length and read the block before it, since the bytes before a
// length once read never change. A file system without such locks leaves the log unlocked,
// as it was before locks were taken.
class FileLock {
 public:
  static Result<FileLock> take(int fd, int operation) {
    int r;
    do {
      r = ::flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return FileLock(fd);
    if (errno == EOPNOTSUPP || errno == ENOTSUP || errno == EINVAL || errno == ENOSYS) {
      return FileLock(-1);
    }
    return nesk::unexpected(file_error(dirty::os_error_text(errno)));
  }
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Hands each line of the log to `visit`, from the last to the first, until `visit` returns
// true or the first line is passed; a read error or a line that is not UTF-8 ends the scan.
// Appends by other writers go on meanwhile; the scan reads the log as it was at its start.
template <class Visit>
Result<void> scan_backwards(int fd, Visit&& visit) {
  // A line that cannot be a record is passed over, however long, without being held whole.
  dirty::ReverseLineReader reader(fd, dirty::ReverseLineReader::kFirstBlock,
                                  dirty::ReverseLineReader::kLargestBlock, dirty::may_end_record);
  {
    auto lock = FileLock::take(fd, LOCK_SH);
    if (!lock) return nesk::forward_error(lock);
    if (!reader.start()) return nesk::unexpected(reader_error(reader));
  }
  std::string_view line;
  for (;;) {
    switch (reader.next(line)) {
      case dirty::ReverseLineReader::Step::End:
        return {};
      case dirty::ReverseLineReader::Step::Error:
        return nesk::unexpected(reader_error(reader));
      case dirty::ReverseLineReader::Step::Line:
        if (visit(line)) return {};
        break;
      case dirty::ReverseLineReader::Step::Passed:
        break;
    }
  }
}

// Copies of keys packed into large blocks: a scan meets millions of keys, and one
// allocation per key would cost more than the scan itself.
class KeyArena {
 public:
  std::string_view keep(std::string_view key) {
    if (key.size() > left_) {
      const std::size_t size = std::max(kBlock, key.size());
      blocks_.emplace_back(new char[size]);
      next_ = blocks_.back().get();
      left_ = size;
    }
    if (!key.empty()) std::memcpy(next_, key.data(), key.size());
    std::string_view kept(next_, key.size());
    next_ += key.size();
    left_ -= key.size();
    return kept;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t left_ = 0;
};

// Runs a store operation and turns an exception (in practice, memory running out on a huge
// line or key) into a failure, so that it never reaches the host.
template <class F>
auto contained(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return nesk::unexpected(file_error("memory allocation failed"));
  } catch (const std::exception& e) {
    return nesk::unexpected(file_error(e.what()));
  }
}

// Room before a line for ending a fragment: up to three bytes that complete a cut
// character, and the LF.
constexpr std::size_t kFragmentEndRoom = 4;

// Writes what ends a fragment whose last bytes are `tail`: the LF at `lf` and, before it,
// the bytes that complete a character the fragment's end cut short. Returns their count.
// The fragment then stays valid UTF-8 whenever its cut prefix was, so that a scan skips it
// as a line that is not a record instead of stopping at it.
std::size_t end_fragment(std::string_view tail, char* lf) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(tail[i]); };
  // The last character's first byte: before at most three continuation bytes.
  std::size_t lead = tail.size();
  while (lead > 0 && (byte(lead - 1) & 0xC0) == 0x80) --lead;
  std::size_t missing = 0;
  if (lead > 0) {
    --lead;
    const std::string_view cut = tail.substr(lead);
    const auto bad = validate_utf8(cut);
    if (bad && !bad->error_len) {  // a valid start of a character, cut short
      const unsigned char c = byte(lead);
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      missing = length - cut.size();
      // The byte right after E0 or F0 has a raised floor; every other one may be 0x80.
      const char next = cut.size() > 1 ? '\x80' : c == 0xE0 ? '\xA0' : c == 0xF0 ? '\x90' : '\x80';
      std::char_traits<char>::assign(lf - missing, missing, '\x80');
      lf[-static_cast<std::ptrdiff_t>(missing)] = next;
    }
  }
  *lf = '\n';
  return missing + 1;
}

}  // namespace

// Holds the store's lock for one call. A call that leaves by an exception poisons the lock,
// since the file member may then be in a state the call did not mean to leave.
class DirtyStore::Guard {
 public:
  explicit Guard(DirtyStore& store)
      : store_(store), lock_(store.mutex_), exceptions_(std::uncaught_exceptions()) {}
  ~Guard() {
    if (std::uncaught_exceptions() > exceptions_) store_.poisoned_ = true;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The open file, or the failure that stops the call: a lock that an earlier call left
  // abnormally, or a closed store.
  Result<int> file() const {
    if (store_.poisoned_) return nesk::unexpected(file_error("poisoned lock: another task failed inside"));
    if (store_.fd_ < 0) return nesk::unexpected(file_error("File not opened"));
    return store_.fd_;
  }

 private:
  DirtyStore& store_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

Result<std::unique_ptr<DirtyStore>> DirtyStore::create(std::string_view path) {
  const std::string name(path);
  if (name.find('\0') != std::string::npos) {
    return nesk::unexpected(file_error("file name contained an unexpected NUL byte"));
  }
  int fd;
  do {
    fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nesk::unexpected(file_error(dirty::os_error_text(errno)));
  return std::unique_ptr<DirtyStore>(new DirtyStore(fd));
}

DirtyStore::~DirtyStore() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> DirtyStore::append(std::string_view key, std::string_view value) {
  // One buffer for the whole append: room for what ends a fragment left by an earlier
  // failed write (the rest of a cut character and an LF), used only when there is one,
  // then the record's line.
  std::string buffer;
  buffer.reserve(std::max<std::size_t>(128, key.size() + value.size() + 24));
  buffer.append(kFragmentEndRoom, '\n');
  dirty::append_record_line(buffer, key, value);

  Guard guard(*this);
  auto fd = guard.file();
  if (!fd) return nesk::forward_error(fd);
  // Another writer's line in flight would look like a fragment here.
  auto lock = FileLock::take(*fd, LOCK_EX);
  if (!lock) return nesk::forward_error(lock);

  // Every write goes to the end (the handle appends); only the last bytes are looked at, so
  // that a line never continues a fragment.
  const char* data = buffer.data() + kFragmentEndRoom;
  std::size_t size = buffer.size() - kFragmentEndRoom;
  const off_t end = ::lseek(*fd, 0, SEEK_END);
  if (end > 0) {
    char tail[kFragmentEndRoom];
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(end, kFragmentEndRoom));
    ssize_t r;
    do {
      r = ::pread(*fd, tail, want, end - static_cast<off_t>(want));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return nesk::unexpected(file_error(dirty::os_error_text(errno)));
    if (r > 0 && tail[r - 1] != '\n') {
      const std::size_t added = end_fragment(std::string_view(tail, static_cast<std::size_t>(r)),
                                             buffer.data() + kFragmentEndRoom - 1);
      data -= added;
      size += added;
    }
  } else if (end < 0 && errno != ESPIPE) {  // not a seekable file: nothing to look at
    return nesk::unexpected(file_error(dirty::os_error_text(errno)));
  }

  // A write that fails after part of the line went out (a full disk takes what fits) takes
  // that part back: under the exclusive lock nobody has appended since `end`, and a cut
  // character left at the end would make every scan fail until the next append.
  bool wrote = false;
  const auto failed = [&](std::string text) {
    if (wrote && end >= 0) {
      int r;
      do {
        r = ::ftruncate(*fd, end);
      } while (r != 0 && errno == EINTR);
    }
    return nesk::unexpected(file_error(text));
  };
  while (size > 0) {
    const ssize_t w = ::write(*fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return failed(dirty::os_error_text(errno));
    }
    if (w == 0) return failed("failed to write whole buffer");
    wrote = true;
    data += w;
    size -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> DirtyStore::set(std::string_view key, std::string_view value) {
  return contained([&] { return append(key, value); });
}

Result<void> DirtyStore::remove(std::string_view key) {
  return contained([&] { return append(key, dirty::kRemovalMarker); });
}

Result<std::optional<std::string>> DirtyStore::get(std::string_view key) {
  return contained([&] { return find_value(key); });
}

Result<std::optional<std::string>> DirtyStore::find_value(std::string_view key) {
  // Most lines are passed over without being decoded.
  const dirty::KeyFilter filter(key);

  Guard guard(*this);
  auto fd = guard.file();
  if (!fd) return nesk::forward_error(fd);

  dirty::RecordDecoder decoder;
  std::optional<std::string> value;
  auto scanned = scan_backwards(*fd, [&](std::string_view line) {
    if (!filter.may_match(line)) return false;
    auto record = decoder.decode(line);
    if (!record || record->key != key) return false;
    if (record->val != dirty::kRemovalMarker) value.emplace(record->val);
    return true;
  });
  if (!scanned) return nesk::forward_error(scanned);
  return value;
}

Result<std::vector<std::string>> DirtyStore::findKeys(std::string_view key,
                                                      std::optional<std::string_view> not_key) {
  return contained([&] { return select_keys(key, not_key); });
}

Result<std::vector<std::string>> DirtyStore::select_keys(std::string_view key,
                                                         std::optional<std::string_view> not_key) {
  auto selection = KeySelection::compile(key, not_key);
  if (!selection) {
    const StoreError& e = selection.error();
    std::string text(status_name(e.status));
    if (!e.message.empty()) text += ", " + e.message;
    return nesk::unexpected(file_error(text));
  }

  Guard guard(*this);
  auto fd = guard.file();
  if (!fd) return nesk::forward_error(fd);

  // The first record met for a key is its latest: a removal met first hides the key for
  // good, a value met first lists it when it is selected. Only removed and listed keys are
  // remembered, and the listed ones are looked up only for selected keys, so a log of many
  // distinct keys costs a match per record rather than a lookup in a large set.
  KeyArena arena;
  const std::uint64_t seed = random_seed();
  dirty::KeySet removed;
  dirty::KeySet listed;
  std::vector<std::string> keys;
  dirty::RecordDecoder decoder;
  auto scanned = scan_backwards(*fd, [&](std::string_view line) {
    auto record = decoder.decode(line);
    if (!record) return false;
    if (record->val == dirty::kRemovalMarker) {
      const std::uint64_t hash = dirty::KeySet::hash(record->key, seed);
      if (!removed.contains(record->key, hash)) removed.insert_absent(arena.keep(record->key), hash);
    } else if (selection->selects(record->key)) {
      const std::uint64_t hash = dirty::KeySet::hash(record->key, seed);
      if (removed.contains(record->key, hash) || listed.contains(record->key, hash)) return false;
      listed.insert_absent(arena.keep(record->key), hash);
      keys.emplace_back(record->key);
    }
    return false;
  });
  if (!scanned) return nesk::forward_error(scanned);
  return keys;
}

// Releases the file even when the lock is poisoned: whatever state an earlier call left the
// store in, nothing of it outlives the descriptor, and the other calls keep failing.
Result<void> DirtyStore::close() {
  Guard guard(*this);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return {};
}

}  // namespace tarnwell
