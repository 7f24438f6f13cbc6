// For tests that run a step in a child process whose heap may grow by a bounded amount:
// the limit is on the data segment, which address-space reservations do not count against.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TARNWELL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARNWELL_SANITIZED 1
#endif
#endif

namespace tarnwell {

// The data segment size of this process in bytes, from /proc.
inline std::uint64_t data_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmData:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Lets the heap of this process grow by at most `budget` bytes from now on.
inline void limit_heap_growth(std::uint64_t budget) {
  const rlimit limit{data_bytes() + budget, RLIM_INFINITY};
  setrlimit(RLIMIT_DATA, &limit);
}

}  // namespace tarnwell
