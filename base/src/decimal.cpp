/*
 * Finds a decimal number's order of magnitude from its text, without converting it, so long
 * numbers lose nothing. The token must already be a well-formed number, as its characters are not
 * checked.
 */
#include "korvel_base/decimal.hpp"

#include <algorithm>
#include <cstddef>

namespace korvel_base {

DecimalOrder decimal_order(std::string_view token) noexcept {
  long long int_digits = 0;  // significant digits before the point
  long long frac_zeros = 0;  // zeros after the point before the first significant digit
  bool significant = false;
  bool fraction = false;
  std::size_t k = !token.empty() && token[0] == '-' ? 1 : 0;
  for (; k < token.size() && token[k] != 'e' && token[k] != 'E'; ++k) {
    const char c = token[k];
    if (c == '.') {
      fraction = true;
    } else if (c != '0' || significant) {
      if (!fraction) ++int_digits;
      significant = true;
    } else if (fraction) {
      ++frac_zeros;
    }
  }
  long long exponent = 0;
  bool exponent_negative = false;
  if (k < token.size()) {
    ++k;
    if (k < token.size() && (token[k] == '+' || token[k] == '-')) {
      exponent_negative = token[k++] == '-';
    }
    for (; k < token.size(); ++k) {
      // The cap keeps a very long exponent from overflowing.
      exponent = std::min<long long>(exponent * 10 + (token[k] - '0'), 1'000'000'000);
    }
  }
  if (exponent_negative) exponent = -exponent;
  // The order counts from a value written as 0.d...: "12.5e3" gives 2 + 3 = 5 and "0.0012" gives
  // -2. The first field is true for zero.
  return {!significant, (int_digits > 0 ? int_digits : -frac_zeros) + exponent};
}

}  // namespace korvel_base
