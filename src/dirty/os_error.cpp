// The text of an operating-system error number.
#include "dirty/os_error.h"

#include <cstring>

namespace tarnwell::dirty {

namespace {
// strerror_r comes in two shapes (GNU returns the text, POSIX fills the buffer).
[[maybe_unused]] const char* message_of(char* result, const char*) { return result; }
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
}  // namespace

std::string os_error_text(int code) {
  char buffer[256] = {0};
  const char* message = message_of(strerror_r(code, buffer, sizeof buffer), buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tarnwell::dirty
