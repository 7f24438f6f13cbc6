#include "dirty/dirty_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <exception>
#include <functional>
#include <new>
#include <unordered_set>

#include "dirty/decoder.h"
#include "dirty/encoder.h"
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

  // The open file, or the failure that stops the call.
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
  // One buffer for the whole append: a leading LF, used only when a fragment left by an
  // earlier failed write must be ended first, then the record's line.
  std::string buffer;
  buffer.reserve(std::max<std::size_t>(128, key.size() + value.size() + 24));
  buffer.push_back('\n');
  dirty::append_record_line(buffer, key, value);

  Guard guard(*this);
  auto fd = guard.file();
  if (!fd) return nesk::forward_error(fd);

  // Every write goes to the end (the handle appends); only the last byte is looked at, so
  // that a line never continues a fragment.
  const char* data = buffer.data() + 1;
  std::size_t size = buffer.size() - 1;
  if (::lseek(*fd, -1, SEEK_END) >= 0) {
    char last = '\n';
    ssize_t r;
    do {
      r = ::read(*fd, &last, 1);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return nesk::unexpected(file_error(dirty::os_error_text(errno)));
    if (r == 1 && last != '\n') {
      data = buffer.data();
      size = buffer.size();
    }
  } else if (errno != EINVAL && errno != ESPIPE) {  // empty log, or not a seekable file
    return nesk::unexpected(file_error(dirty::os_error_text(errno)));
  }

  while (size > 0) {
    const ssize_t w = ::write(*fd, data, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return nesk::unexpected(file_error(dirty::os_error_text(errno)));
    }
    if (w == 0) return nesk::unexpected(file_error("failed to write whole buffer"));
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

  dirty::ReverseLineReader reader(*fd);
  dirty::RecordDecoder decoder;
  std::string_view line;
  for (;;) {
    switch (reader.next(line)) {
      case dirty::ReverseLineReader::Step::End:
        return std::optional<std::string>();
      case dirty::ReverseLineReader::Step::Error:
        return nesk::unexpected(reader_error(reader));
      case dirty::ReverseLineReader::Step::Line:
        break;
    }
    if (!filter.may_match(line)) continue;
    auto record = decoder.decode(line);
    if (!record || record->key != key) continue;
    if (record->val == dirty::kRemovalMarker) return std::optional<std::string>();
    return std::optional<std::string>(std::string(record->val));
  }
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
  std::unordered_set<std::string_view> removed;
  std::unordered_set<std::string_view> listed;
  std::vector<std::string> keys;
  dirty::ReverseLineReader reader(*fd);
  dirty::RecordDecoder decoder;
  std::string_view line;
  for (;;) {
    switch (reader.next(line)) {
      case dirty::ReverseLineReader::Step::End:
        return keys;
      case dirty::ReverseLineReader::Step::Error:
        return nesk::unexpected(reader_error(reader));
      case dirty::ReverseLineReader::Step::Line:
        break;
    }
    auto record = decoder.decode(line);
    if (!record) continue;
    if (record->val == dirty::kRemovalMarker) {
      if (removed.find(record->key) == removed.end()) removed.insert(arena.keep(record->key));
    } else if (removed.find(record->key) == removed.end() && selection->selects(record->key) &&
               listed.find(record->key) == listed.end()) {
      listed.insert(arena.keep(record->key));
      keys.emplace_back(record->key);
    }
  }
}

Result<void> DirtyStore::close() {
  Guard guard(*this);
  if (poisoned_) return nesk::unexpected(file_error("poisoned lock: another task failed inside"));
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return {};
}

}  // namespace tarnwell
