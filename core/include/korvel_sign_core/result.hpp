#pragma once

// The core's results: a value or an `Error` unless another error type is named.

#include "korvel_base/result.hpp"

namespace korvel_sign_core {

class Error;

template <class T, class E = Error>
using Result = korvel_base::Result<T, E>;
using korvel_base::Unexpected;
using korvel_base::unexpected;

}  // namespace korvel_sign_core
