// Host parsing: domains (through domain to ASCII), IPv4 addresses in all their number forms,
// bracketed IPv6 addresses, and the opaque hosts of non-special URLs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "url/detail.hpp"

namespace korvel_sign_core::url::detail {

namespace {

using Ipv6 = std::array<std::uint16_t, 8>;

// Turns the host text of a URL into its serialised form or a failure message. parse_host picks the
// route: a leading bracket goes to the IPv6 parser, an opaque host is checked and encoded byte by
// byte, and anything else is percent-decoded, converted to ASCII and checked for forbidden
// characters. A converted domain whose last label is numeric must then parse as IPv4. Addresses
// are parsed to numbers and written back, so different spellings of one address give the same
// text.
constexpr bool is_forbidden_host_code_point(char c) noexcept {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain_code_point(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  // A "%" still present after parse_host has decoded the escapes is refused, whether it came from
  // "%25" or stood alone.
  return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// The IPv6 parser; `in` is the text between the brackets.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // The cast keeps byte values at 0 to 255, so none is mistaken for the -1 that marks the end.
  auto c = [&in, &p]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : -1; };

  if (c() == ':') {
    if (in.substr(p + 1, 1) != ":") return std::nullopt;
    p += 2;
    ++piece_index;
    // compress remembers the piece index just after the "::", which counts as one zero piece for
    // now.
    compress = piece_index;
  }
  while (c() != -1) {
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && c() != -1 && is_ascii_hex_digit(static_cast<char>(c()))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(static_cast<char>(c())));
      ++p;
      ++length;
    }
    if (c() == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits were read as hexadecimal, so step back and read them again as decimal.
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (c() == -1 || !is_ascii_digit(static_cast<char>(c()))) return std::nullopt;
        while (c() != -1 && is_ascii_digit(static_cast<char>(c()))) {
          const auto number = static_cast<unsigned>(c() - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A zero must stand alone: "0" passes, "01" does not.
            return std::nullopt;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share a piece: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++p;
      // A single colon at the end is refused, while in "1::" the second colon is still ahead and
      // the outer loop takes it.
      if (c() == -1) return std::nullopt;
    } else if (c() != -1) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after the "::" to the end. For "1::2", compress is 2 and piece_index 3, so
    // one swap exchanges address[7] and address[2], and the zeros are left in between.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting from 1 leaves a lone zero piece uncompressed, and the strict comparison below keeps
  // the earlier of two equal runs.
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After the first piece, the one before has already written its own colon, so one more
      // completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xFu;
      // Leading zeros are dropped, but the last digit is written even when it is zero: 0x00A0
      // gives "a0" and 0 gives "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The IPv4 number parser: decimal, "0x" hexadecimal or "0" octal. Values beyond 32 bits are
// clamped, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The clamp also keeps the next step within 64 bits, as 0x100000000 * 16 + 15 fits easily.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

// Whether the domain's last label is a number, so that it must be an IPv4 address.
bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.')) {
    domain.remove_suffix(1);
    if (domain.empty()) return false;
  }
  const auto dot = domain.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    // Digits are enough here, even if the number is bad: "08" is not valid octal, so the host is
    // later refused as an IPv4 address and not taken as a domain.
    bool digits = true;
    for (char c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view in) {
  if (in.ends_with('.') && in.size() > 1) in.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = in.find('.');
    const std::string_view part = in.substr(0, dot);
    if (count == 4) return std::nullopt;
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    in.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFFu);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

}  // namespace

Result<std::string, const char*> parse_host(std::string_view input, bool is_opaque) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']') || input.size() < 2) return unexpected("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return unexpected("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  if (is_opaque) {
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
      if (is_forbidden_host_code_point(c)) return unexpected("forbidden host code point");
      // Escapes pass through unchanged, because "%" is neither forbidden here nor in this set.
      append_encoded(out, c, EncodeSet::kC0Control);
    }
    return out;
  }

  std::string decoded;
  append_percent_decoded(decoded, input);
  if (!utf8::is_valid(decoded)) return unexpected("invalid domain");
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return ascii;
  // The check runs on the decoded and converted text, where a "%2F" has already become a slash.
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return unexpected("forbidden domain code point");
  }
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return unexpected("invalid IPv4 address");
    return serialize_ipv4(*address);
  }
  return ascii;
}

}  // namespace korvel_sign_core::url::detail
