#pragma once

// The wording for a failed system call: the common errno values
// in plain Portuguese, any other as the C library words it.

#include <string>

namespace korvel_base {

std::string system_error_text(int err);

}  // namespace korvel_base
