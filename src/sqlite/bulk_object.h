// One entry of `doBulk`, as read from JavaScript.
#pragma once

#include <optional>
#include <string>

namespace tarnwell {

// One entry of `doBulk`: type "set" writes key = value; any other type deletes key.
struct BulkObject {
  std::string type;
  std::string key;
  std::optional<std::string> value;
};

}  // namespace tarnwell
