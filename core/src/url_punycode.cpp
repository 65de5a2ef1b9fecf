// Punycode (RFC 3492), the encoding of the labels of internationalised domain names.

#include <cstdint>
#include <string>
#include <string_view>

#include "url_idna.hpp"

namespace korvel_sign_core::url::detail::idna {

namespace {

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 0x80;
constexpr std::uint32_t kMaxInt = 0xFFFFFFFF;

// Computes the bias for the next number from the size of the last delta. With delta 700, one point
// and `first` set, delta becomes 1, then 2, and the result is 36 * 2 / 40 = 1. `points` must not
// be zero.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) noexcept {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) noexcept {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

char digit_char(std::uint32_t d) noexcept {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The value of a Punycode digit, or kBase when the character is none.
std::uint32_t digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  return kBase;
}

}  // namespace

bool punycode_decode(std::string_view in, std::u32string& out) {
  out.clear();
  const auto delimiter = in.rfind('-');
  std::size_t pos = 0;
  // The last hyphen divides, because the literal part may hold hyphens itself. A sole hyphen at
  // the very start is not skipped, so it reaches digit_value and the input is rejected.
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    pos = delimiter + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return false;
      const std::uint32_t digit = digit_value(in[pos++]);
      if (digit >= kBase) return false;
      // Checked before the multiplication, as unsigned arithmetic would wrap silently.
      if (digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    // `i` is at least 1 after each insertion, so old_i is zero in the first round only.
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMaxInt - n) return false;
    // One number carries both code point and position. In "bcher-kva" the digits 10, 21, 0 give i
    // = 10 + 21 * 35 = 745; with 6 points that is 124 remainder 1, so U+00FC (0x80 + 124) goes in
    // at index 1.
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// Appends to `out` without clearing it, and a false return leaves partial output there.
bool punycode_encode(std::u32string_view in, std::string& out) {
  std::uint32_t basic = 0;
  for (char32_t cp : in) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      ++basic;
    }
  }
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const auto total = static_cast<std::uint32_t>(in.size());
  while (handled < total) {
    std::uint32_t m = kMaxInt;
    for (char32_t cp : in) {
      // Finds the smallest code point not yet handled; one exists while handled < total.
      if (cp >= n && cp < m) m = cp;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t cp : in) {
      // Counts the positions passed over since the last insertion; reaching zero means the counter
      // wrapped.
      if (cp < n && ++delta == 0) return false;
      if (cp != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = threshold(k, bias);
        if (q < t) break;
        out.push_back(digit_char(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit_char(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

}  // namespace korvel_sign_core::url::detail::idna
