// Memory for large arrays that are read at random (hash tables): from 2 MiB on, it is mapped
// on its own, aligned to 2 MiB and marked for transparent huge pages where the system offers
// them, so that a lookup does not also miss the address translation cache on every access.
// Smaller arrays come from the ordinary heap, aligned to a cache line.
#pragma once

#include <cstddef>

namespace tarnwell {

// Throws std::bad_alloc when there is no memory; `bytes` is given again to free it.
void* allocate_large(std::size_t bytes);
void free_large(void* memory, std::size_t bytes) noexcept;

}  // namespace tarnwell
