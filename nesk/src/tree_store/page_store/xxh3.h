// The engine's checksum: XXH3 in its 128-bit form, seed 0, default secret.
#pragma once

#include "types.h"

namespace nesk {

Checksum xxh3_checksum(ByteView bytes) noexcept;

}  // namespace nesk
