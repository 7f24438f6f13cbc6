// The engine's checksum: XXH3 in its 128-bit form with seed 0, compiled in from xxHash's
// header. A machine with AVX2 takes the wider kernel (xxh3_avx2.cpp), chosen once at run
// time; every kernel gives the same value, so files do not depend on the machine.
#include "tree_store/page_store/xxh3.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nesk {

#if defined(NESK_XXH3_AVX2)
namespace detail {
XXH128_hash_t xxh3_128_avx2(const void* data, std::size_t len) noexcept;
}
#endif

namespace {

using Kernel = XXH128_hash_t (*)(const void*, std::size_t) noexcept;

XXH128_hash_t xxh3_128_generic(const void* data, std::size_t len) noexcept { return XXH3_128bits(data, len); }

Kernel choose_kernel() noexcept {
#if defined(NESK_XXH3_AVX2)
  if (__builtin_cpu_supports("avx2")) return detail::xxh3_128_avx2;
#endif
  return xxh3_128_generic;
}

}  // namespace

Checksum xxh3_checksum(ByteView bytes) noexcept {
  static const Kernel kernel = choose_kernel();
  XXH128_hash_t h = kernel(bytes.data(), bytes.size());
  return Checksum{h.low64, h.high64};
}

}  // namespace nesk
