#pragma once

// The order of magnitude of a number written in JSON's grammar, read from its text, so that a
// reader can settle an absurd exponent (1e999999999) without asking a converter.

#include <string_view>

namespace korvel_base {

struct DecimalOrder {
  bool zero;    // every digit is 0
  long long e;  // a value that is not zero lies in [10^(e-1), 10^e)
};

// The order of `token`, a well-formed JSON number (sign, digits, fraction, exponent). The
// exponent is taken as at most 10^9 either way.
DecimalOrder decimal_order(std::string_view token) noexcept;

}  // namespace korvel_base
