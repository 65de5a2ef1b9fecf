/*
 * Cuts the blank padding off the raw bytes, then decodes them and trims white space from both
 * ends.
 */
#include "pkcs11/text.hpp"

namespace korvel_sign_core::pkcs11::detail {

std::string trim(std::string_view text) {
  return std::string(utf8::trim_white_space(text));
}

std::string padded_field(std::string_view bytes) {
  std::size_t end = bytes.size();
  while (end > 0 && bytes[end - 1] == ' ') --end;
  return trim(utf8::lossy(bytes.substr(0, end)));
}

}  // namespace korvel_sign_core::pkcs11::detail
