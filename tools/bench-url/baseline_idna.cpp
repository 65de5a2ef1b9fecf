// The domain to ASCII that Url::parse used before our own UTS #46 processing: libidn2's lookup,
// kept only as the baseline arm of bench_url. Built into its own namespace (see CMakeLists.txt).

#include <idn2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvel_sign_core/utf8.hpp"
#include "url/detail.hpp"

namespace korvel_sign_core::url::detail {

namespace {

struct Idn2Free {
  void operator()(void* p) const noexcept { idn2_free(p); }
};
using Idn2String = std::unique_ptr<char, Idn2Free>;

bool is_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool starts_with_ace_prefix(std::string_view label) noexcept {
  return label.size() >= 4 && to_ascii_lower(label[0]) == 'x' && to_ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Longest label libidn2 encodes: longer A-labels cannot pass the round trip, so they are refused
// before decoding, which keeps the decoder's insertions cheap.
constexpr std::size_t kMaxLabel = 63;

// Punycode decoding (RFC 3492) of the part after "xn--"; false when it is not Punycode.
bool punycode_decode(std::string_view in, std::u32string& out) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMax = 0x7FFFFFFF;
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };

  out.clear();
  const auto delimiter = in.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos && delimiter > 0) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return false;
      out.push_back(static_cast<unsigned char>(in[i]));
    }
    pos = delimiter + 1;
  }
  std::uint32_t n = 0x80, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return false;
      const char c = in[pos++];
      std::uint32_t digit = 0;
      if (is_ascii_digit(c)) {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else if (is_ascii_alpha(c)) {
        digit = static_cast<std::uint32_t>(to_ascii_lower(c) - 'a');
      } else {
        return false;
      }
      if (digit > (kMax - i) / w) return false;
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return false;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return false;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return false;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return true;
}

// libidn2's lookup of one label (STD3 rules off), or nothing on failure with `rc` set.
std::optional<std::string> lookup_label(const std::string& label, int flags, int& rc) {
  char* raw = nullptr;
  rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                      reinterpret_cast<std::uint8_t**>(&raw), flags);
  const Idn2String owned(raw);
  if (rc != IDN2_OK || !owned) return std::nullopt;
  return std::string(owned.get());
}

// Whether the text holds one of the four code points that transitional and nontransitional
// processing treat differently (sharp s, final sigma, zero-width non-joiner and joiner).
bool has_deviation(std::string_view s) noexcept {
  return s.find("\xC3\x9F") != std::string_view::npos ||
         s.find("\xCF\x82") != std::string_view::npos ||
         s.find("\xE2\x80\x8C") != std::string_view::npos ||
         s.find("\xE2\x80\x8D") != std::string_view::npos;
}

// Whether the UTF-8 text holds a code point of a right-to-left script block.
bool has_rtl(std::string_view s) noexcept {
  while (!s.empty()) {
    const utf8::Step step = utf8::decode_step(s);
    const char32_t cp = step.value;
    if ((cp >= 0x0590 && cp <= 0x08FF) || (cp >= 0xFB1D && cp <= 0xFDFF) ||
        (cp >= 0xFE70 && cp <= 0xFEFF) || (cp >= 0x10800 && cp <= 0x10FFF) ||
        (cp >= 0x1E800 && cp <= 0x1EFFF)) {
      return true;
    }
    s.remove_prefix(step.length);
  }
  return false;
}

// The ASCII form of a label that is not ASCII, or nothing when it is invalid.
//
// libidn2's nontransitional lookup also applies IDNA2008's stricter code point and context rules,
// which refuse symbols that UTS #46 accepts (a snowman, say). When that is the only reason for
// refusal and no deviation code point is present, the transitional lookup gives the same result
// as a nontransitional one without those extra rules. That lookup skips the bidi rule too, so
// labels with right-to-left text get no second chance.
std::optional<std::string> map_label(const std::string& label) {
  int rc = IDN2_OK;
  auto mapped = lookup_label(label, IDN2_NONTRANSITIONAL, rc);
  if (mapped) return mapped;
  const bool idna2008_only = rc == IDN2_DISALLOWED || rc == IDN2_UNASSIGNED ||
                             rc == IDN2_CONTEXTO || rc == IDN2_CONTEXTO_NO_RULE;
  if (!idna2008_only || has_deviation(label) || has_rtl(label)) return std::nullopt;
  return lookup_label(label, IDN2_TRANSITIONAL, rc);
}

// Whether a lower-case "xn--" label is a valid A-label: it decodes to a label that is neither
// empty nor pure ASCII and that processing leaves unchanged (so it is in mapped, normalised form
// and meets the validity rules).
bool is_valid_alabel(std::string_view label) {
  if (label.size() > kMaxLabel) return false;
  std::u32string decoded;
  if (!punycode_decode(label.substr(4), decoded)) return false;
  bool all_ascii = true;
  for (char32_t cp : decoded) all_ascii = all_ascii && cp < 0x80;
  if (all_ascii) return false;  // also when empty
  std::string unicode;
  for (char32_t cp : decoded) utf8::append(unicode, cp);
  const auto again = map_label(unicode);
  return again && *again == label;
}

// Length of the label separator at `s[i]` ("." or one of the three full stops UTS #46 maps to
// it), or 0.
std::size_t separator_length(std::string_view s, std::size_t i) noexcept {
  if (s[i] == '.') return 1;
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
      rest.starts_with("\xEF\xBD\xA1")) {
    return 3;
  }
  return 0;
}

}  // namespace

Result<std::string, const char*> domain_to_ascii(std::string_view domain) {
  if (is_ascii(domain)) {
    std::string lower(domain);
    for (char& c : lower) c = to_ascii_lower(c);
    if (lower.empty()) return unexpected("empty host");
    return lower;
  }
  std::string out;
  out.reserve(domain.size());
  std::string label;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= domain.size();) {
    const std::size_t sep = i < domain.size() ? separator_length(domain, i) : 1;
    if (sep == 0) {
      ++i;
      continue;
    }
    const std::string_view raw = domain.substr(begin, i - begin);
    if (is_ascii(raw)) {
      label.assign(raw);
      for (char& c : label) c = to_ascii_lower(c);
    } else {
      if (starts_with_ace_prefix(raw)) return unexpected("invalid domain");
      label.assign(raw);
      auto mapped = map_label(label);
      if (!mapped) return unexpected("invalid domain");
      label = std::move(*mapped);
    }
    // Check every A-label, also those that the mapping produced.
    std::size_t lb = 0;
    while (lb <= label.size()) {
      auto le = label.find('.', lb);
      if (le == std::string::npos) le = label.size();
      const std::string_view part = std::string_view(label).substr(lb, le - lb);
      if (starts_with_ace_prefix(part) && !is_valid_alabel(part)) {
        return unexpected("invalid domain");
      }
      lb = le + 1;
    }
    out += label;
    if (i < domain.size()) out.push_back('.');
    i += sep;
    begin = i;
  }
  if (out.empty()) return unexpected("empty host");
  return out;
}

}  // namespace korvel_sign_core::url::detail
