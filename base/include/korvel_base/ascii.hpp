#pragma once

// ASCII helpers for readers of text formats: hexadecimal digits (JSON's \uXXXX, TOML's \u and
// \U, a URL's %XX) and blanks around a text.

#include <string_view>

namespace korvel_base {

// The value of one hexadecimal digit, either case; -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` without the blanks (space, tab, line feed, carriage return) at either end.
constexpr std::string_view trim_blanks(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace korvel_base
