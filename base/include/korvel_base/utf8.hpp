#pragma once

// The UTF-8 primitives every layer shares: decoding by the well-formed table of Unicode (shortest
// forms only, no surrogates, at most U+10FFFF), validation and encoding. The core's text helpers
// build on them, and the shell's reader of a command's arguments checks and writes with them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel_base::utf8 {

// One decoded code point and the number of bytes it took.
struct CodePoint {
  char32_t value;
  std::size_t length;
};

// Decodes the well-formed UTF-8 sequence at the start of `bytes`; nothing when `bytes` is empty
// or does not start with one.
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

// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t cp);

}  // namespace korvel_base::utf8
