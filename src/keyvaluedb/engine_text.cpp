// Stored text checked before it is handed out: ASCII marked, UTF-8 accepted, anything else
// reported as a damaged file.
#include "keyvaluedb/engine_text.h"

#include <string>

#include "error.h"

namespace tarnwell {

Result<StoredText> stored_text(std::string_view text, const char* what) {
  if (is_ascii(text)) return StoredText{text, true};
  if (!validate_utf8(text)) return StoredText{text, false};
  return engine_failure(nesk::PageStoreError::corrupted(std::string("stored ") + what + " is not valid UTF-8"));
}

}  // namespace tarnwell
