// Domain to ASCII as the WHATWG URL Standard defines it (beStrict=false): UTS #46 processing on
// the generated Unicode tables (map, normalise to NFC, break into labels, convert and validate
// them), then Punycode for the labels that are not ASCII. A domain that is ASCII throughout is only
// lower-cased, as the Standard says for beStrict=false, also where a label starts with "xn--" and
// is no valid A-label; in any other domain every "xn--" label is checked.

#include <string>
#include <string_view>
#include <vector>

#include "korvel_sign_core/utf8.hpp"
#include "url/detail.hpp"
#include "url/idna.hpp"
#include "url/idna_tables.hpp"

namespace korvel_sign_core::url::detail {

namespace idna {

namespace {

constexpr char32_t kZwnj = 0x200C, kZwj = 0x200D;

bool starts_with_ace_prefix(std::u32string_view label) noexcept {
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
         label[3] == '-';
}

bool is_ascii(std::u32string_view label) noexcept {
  for (char32_t cp : label) {
    if (cp >= 0x80) return false;
  }
  return true;
}

// Step 1 of the processing: each code point replaced by its mapping, ignored ones dropped,
// disallowed ones kept (validation refuses them later). Ill-formed UTF-8 stands for U+FFFD.
void map(std::string_view domain, std::u32string& out) {
  out.reserve(domain.size());
  while (!domain.empty()) {
    const auto c = static_cast<unsigned char>(domain.front());
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      domain.remove_prefix(1);
      continue;
    }
    const utf8::Step step = utf8::decode_step(domain);
    domain.remove_prefix(step.length);
    const char32_t cp = step.valid ? step.value : 0xFFFD;
    const Record& record = lookup(cp);
    switch (record.status_value()) {
      case Status::kMapped:
        out += mapping_of(record);
        break;
      case Status::kIgnored:
        break;
      default:
        out.push_back(cp);
        break;
    }
  }
}

// The CONTEXTJ rules of RFC 5892, appendix A.1 and A.2.
bool joiners_allowed(std::u32string_view label) noexcept {
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != kZwnj && label[i] != kZwj) continue;
    if (i > 0 && lookup(label[i - 1]).ccc == kCccVirama) continue;
    if (label[i] == kZwj) return false;
    std::size_t before = i;
    while (before > 0 && lookup(label[before - 1]).joining_type() == Joining::kT) --before;
    if (before == 0) return false;
    const Joining left = lookup(label[before - 1]).joining_type();
    if (left != Joining::kL && left != Joining::kD) return false;
    std::size_t after = i + 1;
    while (after < label.size() && lookup(label[after]).joining_type() == Joining::kT) ++after;
    if (after == label.size()) return false;
    const Joining right = lookup(label[after]).joining_type();
    if (right != Joining::kR && right != Joining::kD) return false;
  }
  return true;
}

// The six conditions of the bidi rule (RFC 5893, section 2) for one label of a bidi domain name.
bool satisfies_bidi_rule(std::u32string_view label) noexcept {
  if (label.empty()) return true;
  const Bidi first = lookup(label.front()).bidi_class();
  if (first != Bidi::kL && first != Bidi::kR && first != Bidi::kAL) return false;
  const bool rtl = first != Bidi::kL;
  bool has_en = false, has_an = false;
  Bidi last_non_nsm = first;
  for (char32_t cp : label) {
    const Bidi b = lookup(cp).bidi_class();
    switch (b) {
      case Bidi::kL:
        if (rtl) return false;
        break;
      case Bidi::kR:
      case Bidi::kAL:
      case Bidi::kAN:
        if (!rtl) return false;
        break;
      case Bidi::kEN:
      case Bidi::kES:
      case Bidi::kCS:
      case Bidi::kET:
      case Bidi::kON:
      case Bidi::kBN:
      case Bidi::kNSM:
        break;
      case Bidi::kOther:
        return false;
    }
    has_en = has_en || b == Bidi::kEN;
    has_an = has_an || b == Bidi::kAN;
    if (b != Bidi::kNSM) last_non_nsm = b;
  }
  if (rtl) {
    if (has_en && has_an) return false;
    return last_non_nsm == Bidi::kR || last_non_nsm == Bidi::kAL || last_non_nsm == Bidi::kEN ||
           last_non_nsm == Bidi::kAN;
  }
  return last_non_nsm == Bidi::kL || last_non_nsm == Bidi::kEN;
}

// The validity criteria of UTS #46 (section 4.1) for nontransitional processing, except the bidi
// rule, which depends on the whole domain. NFC is checked by the caller where it can fail.
bool is_valid_label(std::u32string_view label) noexcept {
  if (label.empty()) return true;
  if (starts_with_ace_prefix(label)) return false;
  if (lookup(label.front()).is_mark()) return false;
  bool has_joiner = false;
  for (char32_t cp : label) {
    if (cp == '.') return false;
    const Status status = lookup(cp).status_value();
    if (status != Status::kValid && status != Status::kDeviation) return false;
    has_joiner = has_joiner || cp == kZwnj || cp == kZwj;
  }
  return !has_joiner || joiners_allowed(label);
}

bool has_rtl(std::u32string_view label) noexcept {
  for (char32_t cp : label) {
    const Bidi b = lookup(cp).bidi_class();
    if (b == Bidi::kR || b == Bidi::kAL || b == Bidi::kAN) return true;
  }
  return false;
}

}  // namespace

Result<std::string, const char*> to_ascii(std::string_view domain) {
  std::u32string text;
  map(domain, text);
  normalize_nfc(text);

  // Break into labels, converting every "xn--" label to Unicode.
  std::vector<std::u32string> labels;
  std::string ascii;
  std::u32string decoded;
  std::size_t begin = 0;
  for (;;) {
    const auto end = std::min(text.find(U'.', begin), text.size());
    std::u32string label = text.substr(begin, end - begin);
    if (starts_with_ace_prefix(label)) {
      if (!is_ascii(label)) return unexpected("invalid domain");
      ascii.assign(label.begin() + 4, label.end());
      if (!punycode_decode(ascii, decoded)) return unexpected("invalid domain");
      if (decoded.empty() || is_ascii(decoded)) return unexpected("invalid domain");
      std::u32string normalized = decoded;
      normalize_nfc(normalized);
      if (normalized != decoded) return unexpected("invalid domain");
      label = decoded;
    }
    if (!is_valid_label(label)) return unexpected("invalid domain");
    labels.push_back(std::move(label));
    if (end == text.size()) break;
    begin = end + 1;
  }

  bool bidi_domain = false;
  for (const auto& label : labels) bidi_domain = bidi_domain || has_rtl(label);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::u32string& label = labels[i];
    if (bidi_domain && !satisfies_bidi_rule(label)) return unexpected("invalid domain");
    if (i > 0) out.push_back('.');
    if (is_ascii(label)) {
      for (char32_t cp : label) out.push_back(static_cast<char>(cp));
    } else {
      out += "xn--";
      if (!punycode_encode(label, out)) return unexpected("invalid domain");
    }
  }
  return out;
}

}  // namespace idna

namespace {

bool is_ascii(std::string_view s) noexcept {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

Result<std::string, const char*> domain_to_ascii(std::string_view domain) {
  Result<std::string, const char*> result = std::string();
  if (is_ascii(domain)) {
    result->assign(domain);
    for (char& c : *result) c = to_ascii_lower(c);
  } else {
    result = idna::to_ascii(domain);
    if (!result) return result;
  }
  if (result->empty()) return unexpected("empty host");
  return result;
}

}  // namespace korvel_sign_core::url::detail
