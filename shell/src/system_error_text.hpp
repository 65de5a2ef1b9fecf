#pragma once

// The self-updater's and the restart's wording for a failed system call: the common errno values
// in plain Portuguese, any other as the C library words it.

#include <string>

namespace korvel_shell {

std::string system_error_text(int err);

}  // namespace korvel_shell
