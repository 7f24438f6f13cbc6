// The text form of a PageId, as errors show it.
#include "types.h"

namespace nesk {

std::string PageId::to_string() const {
  std::string text("r");
  text.append(std::to_string(region)).append(".").append(std::to_string(index));
  text.append("/").append(std::to_string(static_cast<unsigned>(order)));
  return text;
}

}  // namespace nesk
