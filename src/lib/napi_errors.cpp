// The module's one throwing routine: a StoreError becomes a thrown Error with its `code` and
// message, or the pending or kept JavaScript exception is thrown instead.
#include <string>

#include "lib/napi_surface.h"

namespace tarnwell::napi {

StoreError host_error(napi_status status, std::string message) {
  return StoreError{status_from_number(static_cast<std::uint32_t>(status)), std::move(message),
                    nullptr};
}

void throw_error(napi_env env, StoreError error) {
  // The host already holds the exception that the caller must see (a throwing getter, say).
  if (error.status == Status::PendingException) return;

  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    if (error.thrown != nullptr) napi_delete_reference(env, error.thrown);
    return;
  }

  if (error.thrown != nullptr) {
    napi_value value = nullptr;
    napi_status s = napi_get_reference_value(env, error.thrown, &value);
    napi_delete_reference(env, error.thrown);
    if (s == napi_ok && value != nullptr) napi_throw(env, value);
    return;
  }

  const std::string_view name = status_name(error.status);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value object = nullptr;
  if (napi_create_string_utf8(env, name.data(), name.size(), &code) != napi_ok ||
      napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) !=
          napi_ok ||
      napi_create_error(env, code, message, &object) != napi_ok) {
    // The message cannot be made (longer than the host's strings may be, say): the call
    // must still throw, or the caller would take its undefined result for success. Status
    // names are string literals, so the name's data ends in a NUL.
    napi_throw_error(env, name.data(), "Failed to create the error message");
    return;
  }
  napi_throw(env, object);
}

}  // namespace tarnwell::napi
