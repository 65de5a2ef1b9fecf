#include "korvel_base/utf8.hpp"

namespace korvel_base::utf8 {
namespace {

// How far the start of `bytes` follows the well-formed UTF-8 table: the length its first byte
// announces (0 for a byte that cannot start a sequence) and how many bytes fit (at most that
// length). The second byte's permitted range narrows for the first bytes that could otherwise
// start an overlong form, a surrogate or a value past U+10FFFF.
struct Scan {
  std::size_t needed = 0;
  std::size_t matched = 0;
  char32_t value = 0;
};

Scan scan(std::string_view bytes) noexcept {
  Scan s;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 < 0x80) {
    return {1, 1, b0};
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    s.needed = 2;
    s.value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    s.needed = 3;
    s.value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    s.needed = 4;
    s.value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return s;
  }
  s.matched = 1;
  while (s.matched < s.needed && s.matched < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[s.matched]);
    const bool fits = s.matched == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!fits) break;
    s.value = (s.value << 6) | (b & 0x3F);
    ++s.matched;
  }
  return s;
}

}  // namespace

std::optional<CodePoint> decode(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const Scan s = scan(bytes);
  if (s.needed == 0 || s.matched != s.needed) return std::nullopt;
  return CodePoint{s.value, s.needed};
}

Step decode_step(std::string_view bytes) noexcept {
  const Scan s = scan(bytes);
  if (s.needed != 0 && s.matched == s.needed) return {s.value, s.needed, true};
  return {0, s.matched == 0 ? 1 : s.matched, false};
}

bool is_valid(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const auto cp = decode(bytes);
    if (!cp) return false;
    bytes.remove_prefix(cp->length);
  }
  return true;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace korvel_base::utf8
