// Percent-decoding, UTF-8 repair and the application/x-www-form-urlencoded format.

#include <string>
#include <string_view>

#include "korvel_sign_core/url.hpp"
#include "url_detail.hpp"

namespace korvel_sign_core::url {

namespace detail {

// Only a complete escape is decoded: "%41" becomes "A", while "%4" and "%zz" are copied as they
// stand. Output is not scanned again, so "%2541" yields "%41". The resulting bytes may be invalid
// UTF-8, and "+" is left alone.
void append_percent_decoded(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) &&
        is_ascii_hex_digit(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

namespace {

// Length of the valid UTF-8 sequence at in[i], or 0 when there is none; `bad` is then the length
// of the maximal subpart to replace with one U+FFFD.
std::size_t utf8_sequence(std::string_view in, std::size_t i, std::size_t& bad) noexcept {
  // The caller must pass i < in.size(), since this byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(in[i]);
  // Starting at 1 means a caller that skips `bad` bytes moves forward even when the first byte
  // cannot start a sequence.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F a
    // surrogate. The four-byte branch narrows F0 and F4 likewise, against overlong forms and
    // values past U+10FFFF.
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= in.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(in[i + k]);
    if (b < lower || b > upper) {
      // The offending byte is not counted, so it is examined afresh. For E2 82 41 the loop stops
      // at k = 2, the two bytes become one U+FFFD and "A" survives.
      bad = k;
      return 0;
    }
    // The narrowed range applies to the second byte only; later ones may be anything from 80 to
    // BF.
    lower = 0x80;
    upper = 0xBF;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view in) noexcept {
  for (std::size_t i = 0; i < in.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(in, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_sanitised(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size();) {
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(in, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
}

}  // namespace detail

namespace {

// "+" as a blank, percent escapes decoded, invalid UTF-8 replaced.
std::string decode_form_text(std::string_view in, std::string& scratch) {
  scratch.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      // Done in the same pass as the escapes, so "%2B" still yields a real plus sign and not a
      // blank.
      scratch.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && detail::is_ascii_hex_digit(in[i + 1]) &&
               detail::is_ascii_hex_digit(in[i + 2])) {
      scratch.push_back(
          static_cast<char>(detail::hex_value(in[i + 1]) * 16 + detail::hex_value(in[i + 2])));
      i += 2;
    } else {
      scratch.push_back(c);
    }
  }
  // The result is a separate string, so the next call may clear and refill the scratch buffer.
  if (detail::is_valid_utf8(scratch)) return scratch;
  std::string out;
  detail::append_utf8_sanitised(out, scratch);
  return out;
}

}  // namespace

// Splits before decoding, so "%26" and "%3D" stay data. "a=1&&b" gives ("a", "1") and ("b", ""),
// the empty piece being dropped.
FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  std::string scratch;
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" is the name "a" with the value "b=c".
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    std::string decoded_name = decode_form_text(name, scratch);
    pairs.emplace_back(std::move(decoded_name), decode_form_text(value, scratch));
  }
  return pairs;
}

std::string form_urlencoded_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out.push_back('+');
    } else {
      detail::append_encoded(out, c, detail::EncodeSet::kForm);
    }
  }
  return out;
}

std::string form_urlencoded_serialize(const FormPairs& pairs) {
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out.push_back('&');
    out += form_urlencoded_encode(pairs[i].first);
    // Written even for an empty value; a pair of two empty strings becomes "=", which the parser
    // reads back as that same pair.
    out.push_back('=');
    out += form_urlencoded_encode(pairs[i].second);
  }
  return out;
}

}  // namespace korvel_sign_core::url
