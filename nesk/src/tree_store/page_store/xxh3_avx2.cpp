// XXH3-128 built for AVX2 (this file alone is compiled with -mavx2 on x86-64); xxh3.cpp
// calls it only on a processor that has AVX2.
#if defined(__AVX2__)
#include <cstddef>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace nesk::detail {

XXH128_hash_t xxh3_128_avx2(const void* data, std::size_t len) noexcept { return XXH3_128bits(data, len); }

}  // namespace nesk::detail
#endif
