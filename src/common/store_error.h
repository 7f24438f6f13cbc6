// The one error value of the module surface: a status that becomes the thrown error's
// `code`, a message, and rarely a caught JavaScript value to throw again unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "expected.h"

// Node-API's reference handle, declared here so that store code stays free of Node.js.
struct napi_ref__;

namespace tarnwell {

// Numbers 0 to 22 are Node-API's napi_status numbers.
enum class Status : std::uint32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

// A host status number as a Status; numbers the table does not know become Unknown.
Status status_from_number(std::uint32_t number) noexcept;
std::string_view status_name(Status status) noexcept;

struct StoreError {
  Status status = Status::GenericFailure;
  std::string message;
  napi_ref__* thrown = nullptr;  // set only for a caught JavaScript exception
};

// A store's own failure: GenericFailure with the given message.
StoreError from_reason(std::string message);

template <class T>
using Result = nesk::Expected<T, StoreError>;

inline nesk::Unexpected<StoreError> fail(Status status, std::string message) {
  return {StoreError{status, std::move(message), nullptr}};
}
inline nesk::Unexpected<StoreError> fail(std::string message) {
  return {from_reason(std::move(message))};
}
inline nesk::Unexpected<StoreError> fail(StoreError error) { return {std::move(error)}; }

}  // namespace tarnwell
