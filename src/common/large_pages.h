// An allocator for large arrays that are read at random (hash indexes): from 2 MiB on, the
// memory is mapped on its own, aligned to 2 MiB and marked for transparent huge pages where
// the system offers them, so that a lookup does not also miss the address translation cache
// on every access. Smaller arrays come from the ordinary heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tarnwell {

void* allocate_large(std::size_t bytes);
void free_large(void* memory, std::size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() noexcept = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_large(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const LargePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace tarnwell
