#pragma once

// Texts written with backslash escapes: JSON strings and TOML basic strings, a text quoted for
// a reader of a description or a log, a bare line of a log. They share one walk and the short
// escapes, and differ in which other characters they escape and how.

#include <string>
#include <string_view>

namespace korvel_base::escape {

enum class Style {
  // Between quotation marks, byte by byte: \" \\ \b \t \n \f \r, the other C0 controls as \u00xx
  // with lower-case digits, DEL as it is.
  Json,
  // As Json, with the other C0 controls and DEL as \u00XX with upper-case digits.
  Toml,
  // Between quotation marks, byte by byte: \" \\ \t \n \r \0, the other C0 controls and DEL as
  // \u{x} (lower-case digits, no leading zeros).
  Debug,
  // As Debug, read as UTF-8 (an ill-formed sequence as U+FFFD) and with the C1 controls and the
  // invisible formatting characters (soft hyphen, zero-width and bidirectional controls and
  // isolates, line and paragraph separators, byte order mark) as \u{x} too.
  DebugVisible,
  // No quotation marks, read as UTF-8 (an ill-formed sequence as U+FFFD): \t \n \r, the other C0
  // controls, DEL and the C1 controls as \x and two lower-case digits, the line and paragraph
  // separators as \u{2028} and \u{2029}. Nothing else is escaped, so a line stays one line.
  Line,
};

// Appends `text` written in `style`.
void append(std::string& out, std::string_view text, Style style);

}  // namespace korvel_base::escape
