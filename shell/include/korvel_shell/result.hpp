#pragma once

// The shell's results: a value, or the text of what failed (for a log line or a page's
// rejection). `Result<void>` is success or that text.

#include <string>

#include "korvel_base/result.hpp"

namespace korvel_shell {

template <class T>
using Result = korvel_base::Result<T, std::string>;
using korvel_base::unexpected;

}  // namespace korvel_shell
