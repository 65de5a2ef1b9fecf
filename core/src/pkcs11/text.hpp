#pragma once

// Texts from outside (token fields, attribute values, file paths) turned into UTF-8.

#include <string>
#include <string_view>

#include "utf8_text.hpp"

namespace korvel_sign_core::pkcs11::detail {

using korvel_sign_core::detail::is_valid_utf8;
using korvel_sign_core::detail::path_text;
using korvel_sign_core::detail::utf8_lossy;

// The text without white space at either end.
std::string trim(std::string_view text);

// A blank-padded field of a token's information: decoded, trailing blanks removed, trimmed.
std::string padded_field(std::string_view bytes);

}  // namespace korvel_sign_core::pkcs11::detail
