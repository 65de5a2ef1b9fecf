#include "secret_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "korvel_base/ascii.hpp"
#include "korvel_base/decimal.hpp"
#include "korvel_base/utf8.hpp"
#include "korvel_base/wipe.hpp"

namespace korvel_shell::secret_json {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Overwrites every string value in `value` before it is freed. Keys are names, not secrets.
void wipe_value(nlohmann::json& value) noexcept {
  if (value.is_string()) {
    korvel_base::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipe_value(item);
  }
}

// Whether a number that from_chars finds beyond the range of a double lies past its largest
// value (refused, as nlohmann's parser refuses it) rather than below its smallest (a zero).
bool too_large(std::string_view token) {
  return korvel_base::decimal_order(token).e > 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : in_(text) {}

  bool whole(nlohmann::json& out) {
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
    if (!value(out, 0)) return false;
    skip_blanks();
    return pos_ == in_.size();
  }

 private:
  void skip_blanks() {
    while (pos_ < in_.size() && is_blank(in_[pos_])) ++pos_;
  }

  bool word(std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  bool value(nlohmann::json& out, int depth) {
    skip_blanks();
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case 'n':
        out = nullptr;
        return word("null");
      case 't':
        out = true;
        return word("true");
      case 'f':
        out = false;
        return word("false");
      case '"':
        // The string is made in the node first and filled there: no other buffer ever holds it.
        out = nlohmann::json::string_t();
        return string(out.get_ref<std::string&>());
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        return number(out);
    }
  }

  bool array(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    out = nlohmann::json::array();
    auto& items = out.get_ref<nlohmann::json::array_t&>();
    skip_blanks();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      // Read in its place in the array, so that a fault leaves it where the wipe finds it.
      if (!value(items.emplace_back(), depth)) return false;
      skip_blanks();
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_++];
      if (c == ']') return true;
      if (c != ',') return false;
    }
  }

  bool object(nlohmann::json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    out = nlohmann::json::object();
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    skip_blanks();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return true;
    }
    std::string key;
    for (;;) {
      skip_blanks();
      if (pos_ >= in_.size() || in_[pos_] != '"') return false;
      if (!string(key)) return false;
      skip_blanks();
      if (pos_ >= in_.size() || in_[pos_++] != ':') return false;
      auto [member, added] = members.try_emplace(key);
      if (!added) {
        // A repeated key keeps its last value; the one it replaces may have held a secret.
        wipe_value(member->second);
        member->second = nullptr;
      }
      if (!value(member->second, depth)) return false;
      skip_blanks();
      if (pos_ >= in_.size()) return false;
      const char c = in_[pos_++];
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  // On the opening quote: reads the string into `out`, whose buffer is sized once, before it is
  // written, to the raw text's length (unescaping never lengthens a text).
  bool string(std::string& out) {
    ++pos_;
    std::size_t end = pos_;
    while (end < in_.size() && in_[end] != '"') end += in_[end] == '\\' ? 2 : 1;
    if (end >= in_.size()) return false;
    out.clear();
    out.reserve(end - pos_);
    std::size_t run = pos_;
    for (;;) {
      while (pos_ < end && in_[pos_] != '\\' && static_cast<unsigned char>(in_[pos_]) >= 0x20) {
        ++pos_;
      }
      // An escape is ASCII, so no multi-byte sequence straddles one: checking each run between
      // escapes is checking the whole text.
      const std::string_view plain = in_.substr(run, pos_ - run);
      if (!korvel_base::utf8::is_valid(plain)) return false;
      out.append(plain);
      if (pos_ == end) {
        ++pos_;
        return true;
      }
      if (in_[pos_] != '\\' || !escape(out)) return false;
      run = pos_;
    }
  }

  bool hex4(std::uint32_t& out) {
    if (in_.size() - pos_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = korvel_base::hex_value(in_[pos_++]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // On the backslash: appends what the escape stands for.
  bool escape(std::string& out) {
    ++pos_;
    if (pos_ >= in_.size()) return false;
    const char c = in_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // UTF-8 cannot hold a lone half: the low one must follow as an escape.
      std::uint32_t low = 0;
      if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    korvel_base::utf8::append(out, static_cast<char32_t>(cp));
    return true;
  }

  bool number(nlohmann::json& out) {
    const std::size_t start = pos_;
    const bool negative = in_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= in_.size() || !is_digit(in_[pos_])) return false;
    if (in_[pos_++] != '0') {
      while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    }
    bool integer = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integer = false;
      if (!digits()) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integer = false;
      if (pos_ + 1 < in_.size() && (in_[pos_ + 1] == '+' || in_[pos_ + 1] == '-')) ++pos_;
      if (!digits()) return false;
    }
    const char* first = in_.data() + start;
    const char* last = in_.data() + pos_;
    if (integer) {
      // Past 64 bits an integer reads as a double.
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          out = v;
          return true;
        }
      }
    }
    double v = 0.0;
    const auto result = std::from_chars(first, last, v);
    if (result.ec == std::errc::result_out_of_range) {
      if (too_large(in_.substr(start, pos_ - start))) return false;
      v = negative ? -0.0 : 0.0;
    } else if (result.ec != std::errc{} || result.ptr != last || !std::isfinite(v)) {
      return false;
    }
    out = v;
    return true;
  }

  // On the "." or the "e" (and its sign): eats it and the digits that must follow.
  bool digits() {
    ++pos_;
    const std::size_t start = pos_;
    while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

bool read(std::string_view text, nlohmann::json& out) {
  out = nullptr;
  Reader reader(text);
  bool ok = false;
  try {
    ok = reader.whole(out);
  } catch (...) {
    // Out of memory: what was read is wiped all the same, then the failure goes on.
    wipe_value(out);
    out = nullptr;
    throw;
  }
  if (!ok) {
    wipe_value(out);
    out = nullptr;
  }
  return ok;
}

}  // namespace korvel_shell::secret_json
