#pragma once

// Small UTF-8 helpers for the code that turns outside bytes (network bodies, certificate fields,
// paths, environment values, log messages) into text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel_base/utf8.hpp"

namespace korvel_sign_core::utf8 {

// The UTF-8 form of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The shared primitives, under the names the core has always used.
using korvel_base::utf8::append;
using korvel_base::utf8::CodePoint;
using korvel_base::utf8::decode;
using korvel_base::utf8::decode_step;
using korvel_base::utf8::is_valid;
using korvel_base::utf8::Step;

// `bytes` as text, every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string lossy(std::string_view bytes);

// A path as text: its bytes read as UTF-8, ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// `text` without leading and trailing Unicode White_Space. Bytes that are not well-formed UTF-8
// are never white space, so trimming stops at them.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace korvel_sign_core::utf8
