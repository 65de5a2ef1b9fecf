#include "utf8_text.hpp"

namespace korvel_sign_core::detail {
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

std::optional<CodePoint> decode_utf8(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const Scan s = scan(bytes);
  if (s.needed == 0 || s.matched != s.needed) return std::nullopt;
  return CodePoint{s.value, s.needed};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const auto cp = decode_utf8(bytes);
    if (!cp) return false;
    bytes.remove_prefix(cp->length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Scan s = scan(bytes);
    if (s.needed != 0 && s.matched == s.needed) {
      out.append(bytes.substr(0, s.needed));
      bytes.remove_prefix(s.needed);
    } else {
      // One replacement character per maximal subpart of the ill-formed sequence.
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(s.matched == 0 ? 1 : s.matched);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace korvel_sign_core::detail
