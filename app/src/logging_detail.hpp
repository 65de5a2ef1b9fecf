#pragma once

// Helpers shared by the files of the logging module.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel_signing_agent_lib::logging::detail {

// One step of decoding: a code point and the bytes it took, or (valid false) the length of the
// invalid sequence that stands in for one U+FFFD.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the sequence that starts at `pos` (which must be inside `text`).
Decoded decode_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Writes every byte of `data` to `fd`, repeating interrupted and partial writes. `accepted`
// counts the bytes written, also when the loop ends with an error.
std::error_code write_fully(int fd, std::string_view data, std::uint64_t& accepted);

// write_fully to standard error.
std::error_code write_stderr(std::string_view data);

}  // namespace korvel_signing_agent_lib::logging::detail
