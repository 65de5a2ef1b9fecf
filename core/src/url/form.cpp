// Percent-decoding and the application/x-www-form-urlencoded format.

#include <string>
#include <string_view>

#include "korvel_sign_core/url/url.hpp"
#include "url/detail.hpp"

namespace korvel_sign_core::url {

namespace detail {

// Converts between form-urlencoded text and lists of name and value pairs. Parsing cuts the input
// at "&" and then at the first "=", and decodes each half only afterwards, so an escaped separator
// such as "%26" stays data. Serialising runs the other way, encoding each half before the
// separators are added.
void append_percent_decoded(std::string& out, std::string_view in) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex_digit(in[i + 1]) &&
        is_ascii_hex_digit(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      // Decoded output is not scanned again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
}

}  // namespace detail

namespace {

// "+" as a blank, percent escapes decoded, invalid UTF-8 replaced.
std::string decode_form_text(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // A "+" is never part of an escape, so the runs between them decode on their own.
  for (;;) {
    const auto plus = in.find('+');
    detail::append_percent_decoded(out, in.substr(0, plus));
    if (plus == std::string_view::npos) break;
    out.push_back(' ');
    in.remove_prefix(plus + 1);
  }
  // Checked on the joined text, since one character may be spread over several escapes.
  if (utf8::is_valid(out)) return out;
  return utf8::lossy(out);
}

}  // namespace

FormPairs form_urlencoded_parse(std::string_view input) {
  FormPairs pairs;
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // Both "a" and "a=" give an empty value, and "a=b=c" gives the value "b=c".
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    std::string decoded_name = decode_form_text(name);
    pairs.emplace_back(std::move(decoded_name), decode_form_text(value));
  }
  return pairs;
}

std::string form_urlencoded_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Tested first because the form set also holds the blank and would give "%20". A real "+" is
    // in the set and becomes "%2B", so parsing can tell the two apart.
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
    out.push_back('=');
    out += form_urlencoded_encode(pairs[i].second);
  }
  return out;
}

}  // namespace korvel_sign_core::url
