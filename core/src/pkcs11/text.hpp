#pragma once

// Texts from outside (token fields, attribute values, file paths) turned into UTF-8.

#include <string>
#include <string_view>

#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::pkcs11::detail {

// The text without Unicode White_Space at either end.
std::string trim(std::string_view text);

// A blank-padded field of a token's information: decoded, trailing blanks removed, trimmed.
std::string padded_field(std::string_view bytes);

}  // namespace korvel_sign_core::pkcs11::detail
