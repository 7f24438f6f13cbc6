// A seed from the system's random source, for a hash table of its own.
#include "common/random_seed.h"

#include <chrono>
#include <random>

namespace tarnwell {

std::uint64_t random_seed() noexcept {
  try {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  } catch (...) {
    // No entropy source: the clock still differs from one table to the next.
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace tarnwell
