// Status numbers and names, and the store error built from a reason.
#include "common/store_error.h"

#include <array>

namespace tarnwell {

namespace {
// Maps host status numbers to Status values and those to names, both bounded by this one table,
// and wraps a bare message as a GenericFailure error. An entry's position is its Status number, so
// the entries must keep the enum's order.
constexpr std::array<std::string_view, 23> kNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};
}  // namespace

Status status_from_number(std::uint32_t number) noexcept {
  return number < kNames.size() ? static_cast<Status>(number) : Status::Unknown;
}

std::string_view status_name(Status status) noexcept {
  auto n = static_cast<std::uint32_t>(status);
  // Status::Unknown is 1024, past the 23 entries, so it takes the fallback instead of indexing out
  // of range.
  return n < kNames.size() ? kNames[n] : std::string_view("Unknown");
}

StoreError from_reason(std::string message) {
  return StoreError{Status::GenericFailure, std::move(message), nullptr};
}

}  // namespace tarnwell
