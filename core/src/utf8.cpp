/*
 * Repairs, classifies and trims UTF-8 text one code point at a time, leaving the decoding itself
 * to decode_step and decode. File paths go through the same repair as other bytes.
 */
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::utf8 {

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Step step = decode_step(bytes);
    if (step.valid) {
      out.append(bytes.substr(0, step.length));
    } else {
      out.append(kReplacement);
    }
    // The loop ends only because a step over non-empty input has a length of at least one.
    bytes.remove_prefix(step.length);
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) {
  return lossy(path.native());
}

bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto cp = decode(text);
    if (!cp || !is_white_space(cp->value)) break;
    text.remove_prefix(cp->length);
  }
  while (!text.empty()) {
    // The last code point starts at the last byte that is not a continuation byte, at most
    // four bytes from the end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto cp = decode(text.substr(start));
    // The decoded character must reach exactly to the end. For a blank followed by a stray 80
    // byte, decoding covers one byte of two, so trimming stops there.
    if (!cp || cp->length != text.size() - start || !is_white_space(cp->value)) break;
    text.remove_suffix(cp->length);
  }
  return text;
}

}  // namespace korvel_sign_core::utf8
