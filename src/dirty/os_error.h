// Operating-system failures as text: the system's message, " (os error ", the code and ")".
#pragma once

#include <string>

namespace tarnwell::dirty {

std::string os_error_text(int code);

}  // namespace tarnwell::dirty
