#pragma once

// Helpers shared by the URL parser, the host parser and the form-urlencoded codec.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "korvel_base/ascii.hpp"
#include "korvel_sign_core/result.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::url::detail {

// The percent-encode sets, each a superset of the one before it (the special-query set excepted,
// which adds "'" to the query set only).
enum class EncodeSet : unsigned char {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kForm,
};

namespace tables {
using Table = std::array<bool, 128>;

constexpr Table make(EncodeSet set) {
  Table t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t[0x7F] = true;
  auto add = [&t](std::string_view chars) {
    for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  };
  const auto level = static_cast<int>(set);
  if (set == EncodeSet::kFragment) {
    add(" \"<>`");
    return t;
  }
  if (level >= static_cast<int>(EncodeSet::kQuery)) add(" \"#<>");
  if (set == EncodeSet::kSpecialQuery) add("'");
  if (level >= static_cast<int>(EncodeSet::kPath)) add("?^`{}");
  if (level >= static_cast<int>(EncodeSet::kUserinfo)) add("/:;=@[\\]|");
  if (level >= static_cast<int>(EncodeSet::kComponent)) add("$%&+,");
  if (level >= static_cast<int>(EncodeSet::kForm)) add("!'()~");
  return t;
}

inline constexpr std::array<Table, 8> kSets = {
    make(EncodeSet::kC0Control),    make(EncodeSet::kFragment), make(EncodeSet::kQuery),
    make(EncodeSet::kSpecialQuery), make(EncodeSet::kPath),     make(EncodeSet::kUserinfo),
    make(EncodeSet::kComponent),    make(EncodeSet::kForm),
};
}  // namespace tables

// Whether a byte of UTF-8 text is percent-encoded in a set. Every non-ASCII byte is.
constexpr bool in_encode_set(EncodeSet set, unsigned char c) noexcept {
  return c >= 0x80 || tables::kSets[static_cast<std::size_t>(set)][c];
}

inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// Appends one byte, percent-encoded when the set holds it.
inline void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_encode_set(set, c)) {
    append_percent_encoded_byte(out, c);
  } else {
    out.push_back(ch);
  }
}

constexpr bool is_ascii_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char to_ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
using korvel_base::hex_value;

// Appends the bytes with every "%XX" escape decoded; a "%" not followed by two hex digits stays.
void append_percent_decoded(std::string& out, std::string_view in);

// Domain to ASCII as the URL Standard runs it (beStrict=false): an ASCII domain lower-cased, any
// other through UTS #46 ToASCII (url/idna.hpp). The lower-case ASCII form of a domain given as
// UTF-8 text, or a short description of the failure.
Result<std::string, const char*> domain_to_ascii(std::string_view domain);

// The host parser: the serialised host (domain, dotted IPv4, "[ipv6]" or opaque host), or a short
// description of the failure. `input` is the host's text as written, still percent-encoded.
Result<std::string, const char*> parse_host(std::string_view input, bool is_opaque);

}  // namespace korvel_sign_core::url::detail
