// The engine's checksum over the system's xxhash library.
#include "tree_store/page_store/xxh3.h"

#include <xxhash.h>

namespace nesk {

Checksum xxh3_checksum(ByteView bytes) noexcept {
  XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return Checksum{h.low64, h.high64};
}

}  // namespace nesk
