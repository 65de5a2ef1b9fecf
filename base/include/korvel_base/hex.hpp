#pragma once

// Hexadecimal digits, as the readers of escapes (JSON's \uXXXX, TOML's \u and \U, a URL's %XX)
// take them.

namespace korvel_base {

// The value of one hexadecimal digit, either case; -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace korvel_base
