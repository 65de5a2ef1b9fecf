#pragma once

// A strict JSON (RFC 8259) pull reader over a byte buffer.
//
// The reader walks the input once, front to back, and never backtracks. It is the building block
// of the decoders of the signing service's answers: they pull tokens through the primitives below
// and map them onto records. Faults are values: the first fault is kept, every later attempt to
// record one is ignored, and `fault_text()` renders it as "<description> at line L column C",
// where C is the number of bytes read on line L when the reader stopped.
//
// Strictness: no trailing commas, no leading zeros, no control characters inside strings, only the
// escapes of RFC 8259, every string must be valid UTF-8, and objects and arrays nest at most
// `kMaxDepth` levels. Values that are read must also be representable: surrogate escapes must
// pair up (a lone surrogate cannot be held as UTF-8) and numbers must not overflow a double.
// Values that are only checked (skipped) need only be well-formed: any number, any escape of
// four hexadecimal digits. Keys read by `next_key` are only compared with known names, so a lone
// surrogate escape in one reads as U+FFFD instead of failing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "korvel_sign_core/result.hpp"

namespace korvel_sign_core::json {

// The deepest nesting of objects and arrays accepted; the outermost one is level 1.
inline constexpr int kMaxDepth = 127;

// A JSON number as read: a non-negative integer, a negative integer, or anything else (a fraction,
// an exponent, -0, or an integer too large for 64 bits) as a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) noexcept : in_(input) {}

  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // ---- position and peeking ----
  std::size_t index() const noexcept { return pos_; }
  // The next byte (0..255), or -1 at the end of the input.
  int peek() const noexcept {
    return pos_ < in_.size() ? static_cast<unsigned char>(in_[pos_]) : -1;
  }
  // Skips blanks (space, tab, line feed, carriage return), then peeks.
  int peek_after_blanks() noexcept;
  void eat() noexcept { ++pos_; }

  // ---- faults ----
  bool failed() const noexcept { return fault_.has_value(); }
  // Records a fault positioned at the byte being peeked (counted as read). Always returns false.
  bool fail_at_peek(std::string text);
  // Records a fault positioned at the current index. Always returns false.
  bool fail_here(std::string text);
  // Records a fault without a position yet; `fix_position` gives it one. Always returns false.
  bool fail_unpositioned(std::string text);
  // Gives an unpositioned fault the current index; positioned faults are left alone.
  void fix_position() noexcept;
  // "<description> at line L column C"; empty when nothing failed.
  std::string fault_text() const;

  // ---- scalars (the first byte of the token has already been eaten where noted) ----
  // After the first letter of null/true/false: checks the rest of the word.
  bool expect_word(std::string_view rest);
  // After the opening quote: reads the text, unescaped, into `out` (cleared first).
  bool read_string_body(std::string& out);
  // After the opening quote: checks the text without keeping it.
  bool skip_string_body();
  // Reads a number; for a negative number the "-" has already been eaten and `positive` is false.
  bool read_number(bool positive, Number& out);
  // The same, checking the number's form only (any magnitude).
  bool skip_number(bool positive);

  // ---- containers ----
  // On "[" or "{": counts one more nesting level (failing past kMaxDepth), then eats it.
  bool enter_container();
  void leave_container() noexcept { ++remaining_depth_; }
  enum class Step : std::uint8_t { Item, End, Fault };
  // Inside an array: positions the reader at the next element, or reports the end (the "]" is
  // left for `end_array`). `first` tracks whether a comma is due.
  Step next_element(bool& first);
  // Inside an object: reads the next key (the colon is left for `read_colon`), or reports the end.
  // A lone surrogate escape in the key reads as U+FFFD.
  Step next_key(bool& first, std::string& key);
  bool read_colon();
  // Consume the closing bracket; after a fault they still move past it so that a fault without a
  // position is placed where a reader that stops at the end of the container would be.
  bool end_array();
  bool end_object();

  // ---- whole values ----
  // Reads any JSON value into `out`.
  bool read_value(nlohmann::json& out);
  // Checks that any JSON value is well-formed, without keeping it.
  bool skip_value();
  // Refuses the value about to be read as being of the wrong type: reads a scalar to name it,
  // then records "invalid type: <value>, expected <expected>".
  bool invalid_type(std::string_view expected);
  // After the outermost value: only blanks may follow.
  bool finish();

 private:
  struct Fault {
    std::string text;
    std::optional<std::size_t> at;
  };

  bool fail(std::string text, std::optional<std::size_t> at);
  Step stop_at_peek(std::string text);
  // `out` null: only checking. `lenient`: lone surrogates read as U+FFFD.
  bool read_escape(std::string* out, bool lenient);
  void read_lenient_surrogate(std::string& out, std::uint16_t first);
  bool read_hex4(std::uint16_t& out);
  bool read_string_impl(std::string* out, bool lenient);
  bool read_number_impl(bool positive, Number* out);
  bool read_float_tail(bool positive, std::size_t start, Number* out);
  Step next_key_impl(bool& first, std::string* key, bool lenient);
  bool read_value_impl(nlohmann::json* out);

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  std::optional<Fault> fault_;
};

// How an offending value is named in "invalid type"/"invalid value" faults.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

// Reads one whole JSON text of any kind (blanks around it allowed).
Result<nlohmann::json, std::string> parse(std::string_view text);
// Checks that `text` is one well-formed JSON text of any kind, keeping nothing of it.
Result<void, std::string> check(std::string_view text);

}  // namespace korvel_sign_core::json
