// Seeds for the hash tables that hold keys from callers or from files: with a seed of its
// own per table, crafted keys cannot be made to pile into one probe run.
#pragma once

#include <cstdint>

namespace tarnwell {

std::uint64_t random_seed() noexcept;

}  // namespace tarnwell
