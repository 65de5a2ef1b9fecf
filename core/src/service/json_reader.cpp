/*
 * Reads JSON text in one forward pass: `pos_` is the cursor into `in_`, and `fault_` holds the
 * first error until `fault_text` renders it with line and column. The scalar readers start after
 * the character that chose them has been eaten. A container is read as `enter_container`, then
 * `next_element`, or `next_key` and `read_colon`, until `Step::End`, then `end_array` or
 * `end_object`, then `leave_container`. A false or `Step::Fault` result means that reading has to
 * stop. Passing a null output runs the same code as a syntax check that stores nothing, which is
 * how `check` differs from `parse`.
 */
#include "korvel_sign_core/service/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "korvel_base/ascii.hpp"
#include "korvel_base/decimal.hpp"
#include "korvel_base/escape.hpp"
#include "korvel_sign_core/utf8.hpp"

namespace korvel_sign_core::json {

namespace {

using korvel_base::hex_value;

bool is_blank(int c) noexcept {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
// Takes an int so that the result of `peek` can be passed directly: the negative value it gives at
// the end of the input is no digit.
bool is_digit(int c) noexcept {
  return c >= '0' && c <= '9';
}

// The shortest text that reads back as `v`: "2.5", "1e20", "0.0001", "-0.0".
std::string format_double(double v) {
  // Handled first because the code below relies on finding an 'e' in the converted text, and
  // `std::to_chars` writes none for infinities and NaN.
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // `std::from_chars` accepts a leading '-' but not a '+', so a plus sign in the exponent has to
  // be stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  const int n = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // the value is 0.<digits> x 10^kk
  const int k = kk - n;      // the value is <digits> x 10^k
  // Values from 1e-5 up to just below 1e16 are written without an exponent. 150 converts to
  // "1.5e+02", so the digits are "15", kk is 3 and k is 1, which gives "150.0". 0.0001 has kk = -3
  // and gets three zeros after "0.". 1e20 has kk = 21 and ends up in the last branch.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

}  // namespace

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::Signed:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::Float:
      break;
  }
  return fmt::format("floating point `{}`", format_double(n.f));
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  korvel_base::escape::append(out, s, korvel_base::escape::Style::Debug);
  return out;
}

// ---- position and faults ----

int JsonReader::peek_after_blanks() noexcept {
  while (pos_ < in_.size() && is_blank(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  return peek();
}

// The first fault is kept, so a later failure reported while unwinding cannot replace the cause.
// The result is false in both cases, which lets the readers write `return fail(...)`.
bool JsonReader::fail(std::string text, std::optional<std::size_t> at) {
  if (!fault_) fault_ = Fault{std::move(text), at};
  return false;
}

// For an offending byte that has been seen but not eaten. A fault's position counts the bytes up
// to and including the offending one, hence the + 1. In "[1 2]" the reader stands at offset 3 when
// it meets the '2', and the fault reads column 4. At the end of the input the position is clamped
// to the text's length.
bool JsonReader::fail_at_peek(std::string text) {
  return fail(std::move(text), std::min(in_.size(), pos_ + 1));
}

// For faults found after the offending byte has been eaten, so that `pos_` already counts it.
bool JsonReader::fail_here(std::string text) {
  return fail(std::move(text), pos_);
}

bool JsonReader::fail_unpositioned(std::string text) {
  return fail(std::move(text), std::nullopt);
}

// Gives an unpositioned fault the current offset. Without this, `fault_text` falls back to
// wherever `pos_` stands when the text is rendered. A fault that already has a position keeps it.
void JsonReader::fix_position() noexcept {
  if (fault_ && !fault_->at) fault_->at = pos_;
}

std::string JsonReader::fault_text() const {
  if (!fault_) return {};
  const std::size_t at = std::min(in_.size(), fault_->at.value_or(pos_));
  // Counted only once, when the fault is rendered, so reading stays one pass.
  std::size_t line = 1;
  std::size_t line_start = 0;
  const char* base = in_.data();
  const char* p = base;
  const char* end = base + at;
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - base);
  }
  return fmt::format("{} at line {} column {}", fault_->text, line, at - line_start);
}

// ---- scalars ----

bool JsonReader::expect_word(std::string_view rest) {
  // `rest` is the word without its first letter, which the caller has already matched and eaten.
  // Each byte is consumed before it is compared, so a mismatch is reported at the wrong byte
  // itself.
  for (char expected : rest) {
    if (pos_ >= in_.size()) return fail_here("EOF while parsing a value");
    const char c = in_[pos_++];
    if (c != expected) return fail_here("expected ident");
  }
  return true;
}

// Consumes all four characters before judging them, so a bad digit is reported at the end of the
// group and not at the digit. With fewer than four bytes left the fault is the end of input,
// whatever those bytes are. `out` is written only on success.
bool JsonReader::read_hex4(std::uint16_t& out) {
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    return fail_here("EOF while parsing a string");
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(in_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<unsigned>(h & 0xF);
  }
  pos_ += 4;
  if (!ok) return fail_here("invalid escape");
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool JsonReader::read_escape(std::string* out, bool lenient) {
  if (pos_ >= in_.size()) return fail_here("EOF while parsing a string");
  const char c = in_[pos_++];
  char plain = 0;
  switch (c) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      break;
    default:
      return fail_here("invalid escape");
  }
  if (c != 'u') {
    if (out) out->push_back(plain);
    return true;
  }
  std::uint16_t first = 0;
  if (!read_hex4(first)) return false;
  // Only checking: any four hexadecimal digits are a well-formed escape.
  if (!out) return true;
  if (lenient && first >= 0xD800 && first <= 0xDFFF) {
    read_lenient_surrogate(*out, first);
    return true;
  }
  // A text is held as UTF-8, which cannot carry a lone surrogate: both halves must be there.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  std::uint32_t cp = first;
  if (first >= 0xD800 && first <= 0xDBFF) {
    for (char expected : {'\\', 'u'}) {
      if (pos_ >= in_.size()) return fail_here("EOF while parsing a string");
      if (in_[pos_++] != expected) return fail_here("unexpected end of hex escape");
    }
    std::uint16_t second = 0;
    if (!read_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) {
      return fail_here("lone leading surrogate in hex escape");
    }
    cp = 0x10000 + ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00u));
  }
  if (out) utf8::append(*out, cp);
  return true;
}

// After the first half of a surrogate escape: a pair when the low half follows as an escape,
// otherwise U+FFFD in place of the lone half (and whatever follows is read on its own).
void JsonReader::read_lenient_surrogate(std::string& out, std::uint16_t first) {
  std::uint32_t cp = 0xFFFD;
  if (first <= 0xDBFF && in_.size() - pos_ >= 6 && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
    unsigned second = 0;
    bool hex = true;
    for (std::size_t k = 2; k < 6; ++k) {
      const int h = hex_value(in_[pos_ + k]);
      if (h < 0) hex = false;
      second = (second << 4) | static_cast<unsigned>(h & 0xF);
    }
    if (hex && second >= 0xDC00 && second <= 0xDFFF) {
      pos_ += 6;
      cp = 0x10000 + ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00u));
    }
  }
  utf8::append(out, cp);
}

// Starts just after the opening quote and ends just after the closing one. It appends to `out`
// without clearing it, so the callers clear it first, and after a failure `out` may hold part of
// the text.
bool JsonReader::read_string_impl(std::string* out, bool lenient) {
  bool utf8_ok = true;
  std::size_t segment = pos_;
  for (;;) {
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ >= in_.size()) return fail_here("EOF while parsing a string");
    // An escape is ASCII, so a multi-byte sequence never straddles one: checking the raw runs
    // between escapes one by one is checking the whole text.
    const std::string_view run = in_.substr(segment, pos_ - segment);
    if (utf8_ok && !utf8::is_valid(run)) utf8_ok = false;
    if (out) out->append(run);
    const char c = in_[pos_++];
    if (c == '"') {
      // Invalid UTF-8 is reported only once the closing quote has been reached, so a syntax error
      // later in the same string takes precedence.
      if (!utf8_ok) return fail_here("invalid unicode code point");
      return true;
    }
    if (c != '\\')
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (!read_escape(out, lenient)) return false;
    segment = pos_;
  }
}

bool JsonReader::read_string_body(std::string& out) {
  out.clear();
  return read_string_impl(&out, false);
}

bool JsonReader::skip_string_body() {
  return read_string_impl(nullptr, false);
}

bool JsonReader::read_number(bool positive, Number& out) {
  return read_number_impl(positive, &out);
}

bool JsonReader::skip_number(bool positive) {
  return read_number_impl(positive, nullptr);
}

bool JsonReader::read_number_impl(bool positive, Number* out) {
  // The token must include its sign for the conversion to a double. For a negative number the
  // caller has just eaten the '-', so the token starts one byte back.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  if (pos_ >= in_.size()) return fail_here("EOF while parsing a value");
  const int first = peek();
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
  if (first == '0') {
    eat();
    if (is_digit(peek())) return fail_at_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
      // Tests before multiplying, so `significand` cannot wrap. 18446744073709551615 still fits,
      // while a last digit of 6 sets `overflow`. The remaining digits are then only eaten, and the
      // whole token is converted to a double instead.
      if (!overflow &&
          (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10))) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
      eat();
    }
  } else {
    eat();
    return fail_here("invalid number");
  }
  const int next = peek();
  if (overflow || next == '.' || next == 'e' || next == 'E') {
    return read_float_tail(positive, start, out);
  }
  if (!out) return true;
  // The sign decides the kind. For -5 the significand is 5, and 0 - 5 wraps in unsigned arithmetic
  // to the bit pattern of -5. A significand of exactly 2^63 is still accepted as Signed and gives
  // the smallest 64-bit integer; one more turns the number into a double.
  if (positive) {
    *out = Number{Number::Kind::Unsigned, significand, 0, 0.0};
  } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
    // -0 and integers below the 64-bit range are read as doubles.
    *out = Number{Number::Kind::Float, 0, 0, -static_cast<double>(significand)};
  } else {
    *out = Number{Number::Kind::Signed, 0, static_cast<std::int64_t>(0 - significand), 0.0};
  }
  return true;
}

// Reads the rest of a number that is not an integer (fraction, exponent, or too many digits) and
// converts the whole token [start, end) to a double, unless only checking (`out` null): then
// any magnitude is well-formed.
bool JsonReader::read_float_tail(bool positive, std::size_t start, Number* out) {
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) {
      return fail_at_peek(peek() < 0 ? "EOF while parsing a value" : "invalid number");
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (pos_ >= in_.size()) return fail_here("EOF while parsing a value");
    if (!is_digit(peek())) {
      eat();
      return fail_here("invalid number");
    }
    while (is_digit(peek())) eat();
  }
  if (!out) return true;
  const std::string_view token = in_.substr(start, pos_ - start);

  // Order of magnitude: the value lies in [10^(e10-1), 10^e10). Computed from the token so that
  // absurd exponents are settled without asking the converter.
  const korvel_base::DecimalOrder order = korvel_base::decimal_order(token);
  // Zero is settled before the exponent is looked at, and keeps its sign.
  if (order.zero) {
    *out = Number{Number::Kind::Float, 0, 0, positive ? 0.0 : -0.0};
    return true;
  }
  const long long e10 = order.e;
  // From here on the value is at least 10^310, beyond the largest double of about 1.8e308. At the
  // other end, an `e10` below -330 lies under the smallest subnormal and becomes a signed zero
  // without a conversion.
  if (e10 > 310) return fail_here("number out of range");
  double value = 0.0;
  if (e10 >= -330) {
    auto res = std::from_chars(token.data(), token.data() + token.size(), value);
    // `std::from_chars` reports overflow and underflow with the same code, so the sign of `e10`
    // tells them apart. "1e309" has `e10` = 310 and is a fault; "1e-330" has `e10` = -329 and
    // becomes zero.
    if (res.ec == std::errc::result_out_of_range || std::isinf(value)) {
      if (e10 > 0) return fail_here("number out of range");
      value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc{}) {
      return fail_here("invalid number");
    }
  } else {
    value = positive ? 0.0 : -0.0;
  }
  *out = Number{Number::Kind::Float, 0, 0, value};
  return true;
}

// ---- containers ----

JsonReader::Step JsonReader::stop_at_peek(std::string text) {
  fail_at_peek(std::move(text));
  return Step::Fault;
}

// Bounds the recursion of `read_value_impl`. The budget is lowered before the test, so a budget of
// 3 allows two nested containers and the third one faults with its bracket uneaten. Each
// successful call needs a matching `leave_container` once the container has been closed.
bool JsonReader::enter_container() {
  if (--remaining_depth_ == 0) return fail_at_peek("recursion limit exceeded");
  eat();
  return true;
}

// `first` belongs to the caller and must start as true for each array. The closing bracket is left
// uneaten at `Step::End`, for `end_array` to consume. A comma before any element is returned as an
// item, so "[,1]" fails when the value is read, with "expected value".
JsonReader::Step JsonReader::next_element(bool& first) {
  int c = peek_after_blanks();
  if (c == ']') return Step::End;
  if (c == ',' && !first) {
    eat();
    c = peek_after_blanks();
    if (c == ']') return stop_at_peek("trailing comma");
    if (c < 0) return stop_at_peek("EOF while parsing a value");
    return Step::Item;
  }
  if (c < 0) return stop_at_peek("EOF while parsing a list");
  if (!first) return stop_at_peek("expected `,` or `]`");
  first = false;
  return Step::Item;
}

// Keys read through this method are lenient: a lone surrogate escape becomes U+FFFD instead of a
// fault. `read_value_impl` asks for the strict form.
JsonReader::Step JsonReader::next_key(bool& first, std::string& key) {
  return next_key_impl(first, &key, true);
}

JsonReader::Step JsonReader::next_key_impl(bool& first, std::string* key, bool lenient) {
  int c = peek_after_blanks();
  if (c == '}') return Step::End;
  if (c == ',' && !first) {
    eat();
    c = peek_after_blanks();
  } else if (c < 0) {
    return stop_at_peek("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return stop_at_peek("expected `,` or `}`");
  }
  if (c == '"') {
    eat();
    if (key) key->clear();
    return read_string_impl(key, lenient) ? Step::Item : Step::Fault;
  }
  // Reached with '}' or the end of input only after a comma, because both were dealt with above
  // otherwise.
  if (c == '}') return stop_at_peek("trailing comma");
  if (c < 0) return stop_at_peek("EOF while parsing a value");
  return stop_at_peek("key must be a string");
}

bool JsonReader::read_colon() {
  const int c = peek_after_blanks();
  if (c == ':') {
    eat();
    return true;
  }
  if (c < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("expected `:`");
}

// Also serves callers that stop before `next_element` has returned `Step::End`: an element left
// over is then reported as trailing characters. A fault recorded earlier still makes the result
// false, even when the bracket is there.
bool JsonReader::end_array() {
  const int c = peek_after_blanks();
  if (c == ']') {
    eat();
    return !failed();
  }
  if (c == ',') {
    eat();
    if (peek_after_blanks() == ']') return fail_at_peek("trailing comma");
    return fail_at_peek("trailing characters");
  }
  if (c < 0) return fail_at_peek("EOF while parsing a list");
  return fail_at_peek("trailing characters");
}

bool JsonReader::end_object() {
  const int c = peek_after_blanks();
  if (c == '}') {
    eat();
    return !failed();
  }
  if (c == ',') return fail_at_peek("trailing comma");
  if (c < 0) return fail_at_peek("EOF while parsing an object");
  return fail_at_peek("trailing characters");
}

// ---- whole values ----

bool JsonReader::read_value_impl(nlohmann::json* out) {
  // The first character after blanks settles the type of the value. With a null `out` the same
  // path is walked and nothing is stored. After a failure `out` may hold the part read so far.
  const int c = peek_after_blanks();
  switch (c) {
    case -1:
      return fail_at_peek("EOF while parsing a value");
    case 'n':
      eat();
      if (!expect_word("ull")) return false;
      if (out) *out = nullptr;
      return true;
    case 't':
      eat();
      if (!expect_word("rue")) return false;
      if (out) *out = true;
      return true;
    case 'f':
      eat();
      if (!expect_word("alse")) return false;
      if (out) *out = false;
      return true;
    case '"': {
      eat();
      if (!out) return skip_string_body();
      std::string s;
      if (!read_string_body(s)) return false;
      *out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter_container()) return false;
      if (out) *out = nlohmann::json::array();
      bool first = true;
      for (;;) {
        const Step step = next_element(first);
        if (step == Step::Fault) return false;
        if (step == Step::End) break;
        if (out) {
          nlohmann::json item;
          if (!read_value_impl(&item)) return false;
          out->push_back(std::move(item));
        } else if (!read_value_impl(nullptr)) {
          return false;
        }
      }
      if (!end_array()) return false;
      leave_container();
      return true;
    }
    case '{': {
      if (!enter_container()) return false;
      if (out) *out = nlohmann::json::object();
      bool first = true;
      std::string key;
      for (;;) {
        // A value's keys are kept as read; when only checking, they are not kept at all.
        const Step step = next_key_impl(first, out ? &key : nullptr, false);
        if (step == Step::Fault) return false;
        if (step == Step::End) break;
        if (!read_colon()) return false;
        if (out) {
          nlohmann::json item;
          if (!read_value_impl(&item)) return false;
          // A repeated key keeps its last value.
          (*out)[key] = std::move(item);
        } else if (!read_value_impl(nullptr)) {
          return false;
        }
      }
      if (!end_object()) return false;
      leave_container();
      return true;
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    const bool positive = c != '-';
    if (!positive) eat();
    if (!out) return skip_number(positive);
    Number n;
    if (!read_number(positive, n)) return false;
    // Each kind is stored under its own number type, so integers do not pass through a double and
    // keep all 64 bits.
    switch (n.kind) {
      case Number::Kind::Unsigned:
        *out = n.u;
        break;
      case Number::Kind::Signed:
        *out = n.i;
        break;
      case Number::Kind::Float:
        *out = n.f;
        break;
    }
    return true;
  }
  return fail_at_peek("expected value");
}

bool JsonReader::read_value(nlohmann::json& out) {
  return read_value_impl(&out);
}

bool JsonReader::skip_value() {
  return read_value_impl(nullptr);
}

bool JsonReader::invalid_type(std::string_view expected) {
  std::string unexpected;
  const int c = peek();
  if (c == 'n' || c == 't' || c == 'f') {
    eat();
    const std::string_view rest = c == 'n' ? "ull" : c == 't' ? "rue" : "alse";
    if (!expect_word(rest)) return false;
    unexpected = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    const bool positive = c != '-';
    if (!positive) eat();
    Number n;
    if (!read_number(positive, n)) return false;
    unexpected = describe_number(n);
  } else if (c == '"') {
    eat();
    std::string s;
    if (!read_string_body(s)) return false;
    unexpected = describe_string(s);
  } else if (c == '[') {
    unexpected = "sequence";
  } else if (c == '{') {
    unexpected = "map";
  } else {
    return fail_at_peek("expected value");
  }
  return fail_here(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

// Call after the outermost value: only blanks may follow it, so "1 2" is refused here.
bool JsonReader::finish() {
  if (failed()) return false;
  if (peek_after_blanks() >= 0) return fail_at_peek("trailing characters");
  return true;
}

Result<nlohmann::json, std::string> parse(std::string_view text) {
  JsonReader reader(text);
  nlohmann::json value;
  if (!reader.read_value(value) || !reader.finish()) return unexpected(reader.fault_text());
  return value;
}

// Accepts some texts that `parse` refuses, because nothing is converted: a lone surrogate escape
// and a number such as 1e400 are both well-formed here. Invalid UTF-8 is still a fault.
Result<void, std::string> check(std::string_view text) {
  JsonReader reader(text);
  if (!reader.skip_value() || !reader.finish()) return unexpected(reader.fault_text());
  return {};
}

}  // namespace korvel_sign_core::json
