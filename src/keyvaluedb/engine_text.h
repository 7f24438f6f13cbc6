// What the stores over the engine share at their boundary: engine failures shown as their
// debug rendering, and stored text checked before it is handed to JavaScript.
#pragma once

#include <string_view>

#include "common/store_error.h"
#include "common/utf8.h"

namespace tarnwell {

template <class E>
nesk::Unexpected<StoreError> engine_failure(const E& error) {
  return fail(error.debug());
}

// A String that is not UTF-8 can only come from a damaged file; it is reported as Corrupted
// naming `what`, never handed to JavaScript in a lossy conversion. ASCII text is marked, as it
// is made faster.
Result<StoredText> stored_text(std::string_view text, const char* what);

}  // namespace tarnwell
