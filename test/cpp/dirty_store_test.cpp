// The Dirty store: a huge line that cannot be a record passed over without being held, and a
// poisoned store that still closes.
#include "dirty/dirty_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>
#include <string>

#include "heap_limit.h"

namespace tarnwell {
namespace {

// A log path in a fresh directory, removed with it.
class TempLog {
 public:
  TempLog() {
    char dir[] = "/tmp/tarnwell-dirty-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/log";
  }
  ~TempLog() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// The lowest descriptor number that is free now: the next file opened gets it.
[[maybe_unused]] int next_descriptor() {
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// A scan that runs out of memory poisons the store; close still releases the file.
[[maybe_unused]] void poison_then_close(const std::string& path) {
  const int fd = next_descriptor();
  auto store = DirtyStore::create(path);
  if (!store) std::exit(2);
  limit_heap_growth(64u << 20);
  auto found = (*store)->get("a");
  if (found || found.error().message != "File error: memory allocation failed") std::exit(3);
  const std::string poisoned = "File error: poisoned lock: another task failed inside";
  auto again = (*store)->get("a");
  if (again || again.error().message != poisoned) std::exit(4);
  if (!(*store)->close()) std::exit(5);
  if (::fcntl(fd, F_GETFD) != -1) std::exit(6);  // the descriptor is closed
  if (!(*store)->close()) std::exit(7);
  auto after = (*store)->set("a", "2");
  if (after || after.error().message != poisoned) std::exit(8);
  std::exit(0);
}

// Appends a hole of `size` bytes, which reads as NUL bytes and takes no disk, and `end`.
[[maybe_unused]] void append_hole(const std::string& path, off_t size, const char* end) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const off_t at = ::lseek(fd, 0, SEEK_END) + size;
  ASSERT_EQ(::ftruncate(fd, at), 0);
  const auto length = static_cast<ssize_t>(std::strlen(end));
  ASSERT_EQ(::pwrite(fd, end, static_cast<std::size_t>(length), at), length);
  ::close(fd);
}

// A scan passes over a huge line that cannot be a record with a small heap.
[[maybe_unused]] void scan_past_junk(const std::string& path) {
  auto store = DirtyStore::create(path);
  if (!store) std::exit(2);
  limit_heap_growth(64u << 20);
  auto found = (*store)->get("a");
  if (!found || *found != std::optional<std::string>("1")) std::exit(3);
  auto keys = (*store)->findKeys("*", std::nullopt);
  if (!keys || *keys != std::vector<std::string>{"a"}) std::exit(4);
  std::exit(0);
}

TEST(DirtyStore, PassesOverAHugeLineThatCannotBeARecordWithoutHoldingIt) {
#ifdef TARNWELL_SANITIZED
  GTEST_SKIP() << "heap limits do not mix with the sanitizer's shadow memory";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempLog log;
  {
    auto store = DirtyStore::create(log.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set("a", "1"));
  }
  // What a crash can leave: a line of NUL bytes, 512 MiB long.
  append_hole(log.path(), off_t{512} << 20, "\n");
  EXPECT_EXIT(scan_past_junk(log.path()), testing::ExitedWithCode(0), "");
#endif
}

TEST(DirtyStore, APoisonedStoreStillCloses) {
#ifdef TARNWELL_SANITIZED
  GTEST_SKIP() << "heap limits do not mix with the sanitizer's shadow memory";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempLog log;
  {
    auto store = DirtyStore::create(log.path());
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->set("a", "1"));
  }
  // A last line of 256 MiB that may be a record by its end: the scan holds it.
  append_hole(log.path(), off_t{256} << 20, "}");
  EXPECT_EXIT(poison_then_close(log.path()), testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace tarnwell
