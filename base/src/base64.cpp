/*
 * Turns bytes into padded Base64 text and back, using the standard alphabet. The encoder takes
 * three bytes at a time and ends with a padded group when some are left over. The decoder looks
 * symbols up in a table built at compile time and handles the last group apart, since only that
 * one may hold padding. It accepts just the spelling the encoder would write, and bad input comes
 * back as an error text.
 */
#include "korvel_base/base64.hpp"

#include <array>
#include <cstddef>

namespace korvel_base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Zero is the value of 'A', so bytes outside the alphabet need a mark of their own.
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kDecodeTable = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
  return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out.push_back(kAlphabet[(g >> 18) & 0x3F]);
    out.push_back(kAlphabet[(g >> 12) & 0x3F]);
    out.push_back(kAlphabet[(g >> 6) & 0x3F]);
    out.push_back(kAlphabet[g & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  // One or two leftover bytes are filled up with zero bits: the single byte 0x4D gives "TQ==".
  if (rest > 0) {
    std::uint32_t g = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) g |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kAlphabet[(g >> 18) & 0x3F]);
    out.push_back(kAlphabet[(g >> 12) & 0x3F]);
    out.push_back(rest == 2 ? kAlphabet[(g >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view in) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const std::size_t len = in.size();
  const std::size_t rem = len % 4;

  // A single trailing symbol that is not even in the alphabet is named before the length.
  if (rem == 1 && at(len - 1) != '=' && kDecodeTable[at(len - 1)] == kInvalid) {
    return unexpected(invalid_symbol(len - 1, at(len - 1)));
  }

  // Every complete group of four but the last, which may carry padding.
  std::size_t body = len - rem;
  // A length that divides by four still leaves its last group out: 8 symbols give a body of 4, and
  // so do 6.
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  std::vector<std::uint8_t> out;
  out.reserve(len / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint8_t v = kDecodeTable[at(i + k)];
      if (v == kInvalid) return unexpected(invalid_symbol(i + k, at(i + k)));
      group = (group << 6) | v;
    }
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    out.push_back(static_cast<std::uint8_t>(group >> 8));
    out.push_back(static_cast<std::uint8_t>(group));
  }

  // The last group: at most four symbols, padding only at its end.
  std::array<std::uint8_t, 4> morsels{};
  std::size_t symbols = 0;
  std::size_t padding = 0;
  std::size_t first_padding = 0;
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < len; ++k) {
    const unsigned char b = at(body + k);
    if (b == '=') {
      // A group needs two symbols to yield one byte, so '=' cannot come earlier.
      if (k < 2) return unexpected(invalid_symbol(body + k, b));
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    // The error names the first '=', not the symbol after it: "TQ=Q" reports offset 2.
    if (padding > 0) return unexpected(invalid_symbol(body + first_padding, '='));
    const std::uint8_t v = kDecodeTable[b];
    if (v == kInvalid) return unexpected(invalid_symbol(body + k, b));
    last_symbol = b;
    morsels[symbols++] = v;
  }
  // Only a lone leftover symbol is caught here: its six bits cannot fill a byte.
  if (len != 0 && symbols < 2) {
    return unexpected("Invalid input length: " + std::to_string(body + symbols));
  }
  // Padding is required: "TQ" and "TQ=" fail here, while "TQ==" passes.
  if ((padding + symbols) % 4 != 0) return unexpected(std::string("Invalid padding"));

  const std::size_t tail_bytes = symbols * 6 / 8;
  std::uint32_t tail = (std::uint32_t{morsels[0]} << 26) | (std::uint32_t{morsels[1]} << 20) |
                       (std::uint32_t{morsels[2]} << 14) | (std::uint32_t{morsels[3]} << 8);
  // Bits below the whole bytes must be zero, so that each byte sequence has one spelling. "TR=="
  // holds one whole byte, and the low four bits of R (17) are 0001, so it is refused.
  const std::uint32_t unused = tail_bytes == 0 ? ~0u : (~0u >> (tail_bytes * 8));
  if ((tail & unused) != 0) {
    return unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                      std::to_string(body + symbols - 1) + ".");
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) {
    out.push_back(static_cast<std::uint8_t>(tail >> 24));
    tail <<= 8;
  }
  return out;
}

}  // namespace korvel_base
