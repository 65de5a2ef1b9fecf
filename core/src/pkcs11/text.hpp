#pragma once

// Texts from outside (token fields, attribute values, file paths) turned into UTF-8.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel_sign_core::pkcs11::detail {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes read as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends).
std::string lossy_utf8(std::string_view bytes);

// A path's bytes as text, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// The text without white space at either end.
std::string trim(std::string_view text);

// A blank-padded field of a token's information: decoded, trailing blanks removed, trimmed.
std::string padded_field(std::string_view bytes);

}  // namespace korvel_sign_core::pkcs11::detail
