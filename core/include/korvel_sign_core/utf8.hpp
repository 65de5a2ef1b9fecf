#pragma once

// Small UTF-8 helpers for the code that turns outside bytes (network bodies, certificate fields,
// paths, environment values, log messages) into text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_sign_core::utf8 {

// The UTF-8 form of U+FFFD, the replacement character.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One decoded code point and the number of bytes it took.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the well-formed UTF-8 sequence at the start of `bytes` (shortest form, no surrogates,
// at most U+10FFFF); nothing when `bytes` is empty or does not start with one.
std::optional<CodePoint> decode(std::string_view bytes) noexcept;

// One step of lossy decoding: a well-formed code point and its length, or (valid false, value 0)
// the length of the maximal subpart of an ill-formed sequence, which stands for one U+FFFD.
// The length is at least 1, so a loop that advances by it always ends.
struct Step {
  char32_t value;
  std::size_t length;
  bool valid;
};

// Decodes one step at the start of `bytes`, which must not be empty.
Step decode_step(std::string_view bytes) noexcept;

// Whether every byte of `bytes` belongs to a well-formed UTF-8 sequence.
bool is_valid(std::string_view bytes) noexcept;

// `bytes` as text, every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string lossy(std::string_view bytes);

// A path as text: its bytes read as UTF-8, ill-formed sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t cp);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp) noexcept;

// `text` without leading and trailing Unicode White_Space. Bytes that are not well-formed UTF-8
// are never white space, so trimming stops at them.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace korvel_sign_core::utf8
