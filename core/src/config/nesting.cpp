// How deeply a TOML text nests, measured before the TOML reader sees it. The reader builds a
// table for every part of a dotted key and walks that chain recursively, so a key of tens of
// thousands of parts (`a.a.a…`) overflows the stack. Both of our files hold only top-level keys
// with flat values; anything nested past a small depth is refused without being parsed.

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

#include "config/detail.hpp"
#include "korvel_base/ascii.hpp"
#include "korvel_base/utf8.hpp"

namespace korvel_sign_core::config::detail {

namespace {

// TOML's whitespace is the space and the tab.
std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// One part of a table header's key as the reader compares it: a bare key as written, a quoted
// one without its quotes and, in double quotes, with its escapes decoded. Escapes the reader
// refuses are kept as they stand: such a file never parses.
std::string key_name(std::string_view part) {
  part = trim_whitespace(part);
  if (part.size() < 2 || (part.front() != '"' && part.front() != '\'')) return std::string(part);
  const bool basic = part.front() == '"';
  part = part.substr(1, part.size() - 2);
  if (!basic) return std::string(part);
  std::string name;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '\\' || i + 1 == part.size()) {
      name += part[i];
      continue;
    }
    const char escape = part[++i];
    switch (escape) {
      case 'b':
        name += '\b';
        break;
      case 'f':
        name += '\f';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      case 't':
        name += '\t';
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = escape == 'u' ? 4 : 8;
        char32_t value = 0;
        std::size_t taken = 0;
        for (; taken < digits && i + 1 + taken < part.size(); ++taken) {
          const int digit = korvel_base::hex_value(part[i + 1 + taken]);
          if (digit < 0) break;
          value = value * 16 + static_cast<char32_t>(digit);
        }
        const bool scalar = value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
        if (taken < digits || !scalar) {
          name += '\\';
          name += escape;
          break;
        }
        korvel_base::utf8::append(name, value);
        i += digits;
        break;
      }
      default:
        name += escape;
        break;  // \" and \\, and the ones the reader refuses
    }
  }
  return name;
}

// Walks the text with just enough of TOML's grammar to tell keys, values, brackets and braces
// from the insides of strings and comments, and counts what the reader builds: every part of a
// key is a level below the table that holds it, an array or inline table sits at the level of
// its key (or one below the array that holds it), a table header is as deep as its parts, one
// more for each part that names an array of tables (`[[name]]`), whose last element the header
// enters. Dots in values (1.5, a time's fraction) build nothing and are not counted.
class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      std::optional<std::string> too_deep;
      switch (c) {
        case '#':
          skip_to_line_end();
          continue;
        case '"':
        case '\'':
          skip_string(c);
          continue;
        case '\n':
          ++line_;
          line_start_ = pos_ + 1;
          if (frames_.empty()) start_key();
          break;
        case '.':
          too_deep = dot();
          break;
        case '=':
          too_deep = equals();
          break;
        case ',':
          if (in(Kind::InlineTable)) start_key();
          break;
        case '[':
        case '{':
          too_deep = open(c);
          break;
        case ']':
        case '}':
          close();
          break;
        default:
          break;
      }
      if (too_deep) return too_deep;
      ++pos_;
    }
    return std::nullopt;
  }

 private:
  enum class Kind { Header, Array, InlineTable };
  struct Frame {
    std::size_t depth;
    Kind kind;
    bool array_of_tables;  // a header `[[name]]`
    std::size_t key_dots;  // the enclosing value's key_dots_, restored when the frame closes
  };

  bool in(Kind kind) const { return !frames_.empty() && frames_.back().kind == kind; }

  // Whether the text at the position belongs to a key (in a table header too).
  bool in_key() const {
    if (frames_.empty() || in(Kind::InlineTable)) return reading_key_;
    return in(Kind::Header);
  }

  // The level of the table that the keys being read belong to.
  std::size_t table_level() const { return frames_.empty() ? header_depth_ : frames_.back().depth; }

  // The level that a value opened here takes.
  std::size_t value_level() const {
    if (in(Kind::Array)) return frames_.back().depth + 1;
    if (in(Kind::Header)) return frames_.back().depth + dots_ + header_arrays_ + 1;
    return table_level() + (reading_key_ ? dots_ : key_dots_) + 1;
  }

  void start_key() {
    reading_key_ = true;
    dots_ = 0;
    key_dots_ = 0;
  }

  std::optional<std::string> dot() {
    if (in(Kind::Header)) {
      ++dots_;
      add_header_part();
      if (!arrays_of_tables_.empty() && arrays_of_tables_.contains(header_path_)) {
        ++header_arrays_;
      }
      return check(frames_.back().depth + dots_ + header_arrays_);
    }
    if (!in_key()) return std::nullopt;
    ++dots_;
    return check(table_level() + dots_ + 1);
  }

  std::optional<std::string> equals() {
    if (!in_key() || in(Kind::Header)) return std::nullopt;
    key_dots_ = dots_;
    dots_ = 0;
    reading_key_ = false;
    return check(table_level() + key_dots_ + 1);
  }

  std::optional<std::string> open(char c) {
    if (c == '[' && frames_.empty() && reading_key_) {
      Frame header{1, Kind::Header, false, 0};
      // `[[name]]`: an array of tables and its new element, two levels.
      if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '[') {
        ++pos_;
        header = {2, Kind::Header, true, 0};
      }
      frames_.push_back(header);
      part_start_ = pos_ + 1;
      header_path_.clear();
      header_arrays_ = 0;
      dots_ = 0;
      return check(header.depth);
    }
    const std::size_t depth = value_level();
    frames_.push_back({depth, c == '[' ? Kind::Array : Kind::InlineTable, false, key_dots_});
    dots_ = 0;
    key_dots_ = 0;
    reading_key_ = c == '{';
    return check(depth);
  }

  void close() {
    if (frames_.empty()) return;
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.kind == Kind::Header) {
      add_header_part();
      header_depth_ = frame.depth + dots_ + header_arrays_;
      if (frame.array_of_tables) {
        // A new element: the arrays of tables inside the previous one are out of reach.
        auto inner = arrays_of_tables_.upper_bound(header_path_);
        while (inner != arrays_of_tables_.end() && inner->starts_with(header_path_)) {
          inner = arrays_of_tables_.erase(inner);
        }
        arrays_of_tables_.insert(header_path_);
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == ']') ++pos_;
      }
      start_key();
      return;
    }
    // What follows a closed array or inline table still belongs to the enclosing value.
    dots_ = 0;
    key_dots_ = frame.key_dots;
    reading_key_ = false;
  }

  // Appends the header's part that ends at the position to the header's path, each part as its
  // length and its name, so that the path of every prefix is a prefix of the text.
  void add_header_part() {
    const std::string name = key_name(text_.substr(part_start_, pos_ - part_start_));
    header_path_ += std::to_string(name.size());
    header_path_ += ':';
    header_path_ += name;
    part_start_ = pos_ + 1;
  }

  std::optional<std::string> check(std::size_t depth) const {
    if (depth <= kMaxNesting) return std::nullopt;
    return fmt::format("nested deeper than {} levels at line {}, column {}", kMaxNesting, line_,
                       pos_ - line_start_ + 1);
  }

  void skip_to_line_end() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  // Skips a basic ("…", """…""") or literal ('…', '''…''') string. A single-line string also
  // ends at a line feed (the reader refuses it there); multi-line ones count their lines. A
  // multi-line string ends at the first run of three quotes, which takes up to two more: the
  // reader reads `"""a""""` as the text `a"`.
  void skip_string(char quote) {
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    const bool multi = text_.substr(pos_).starts_with(triple);
    pos_ += multi ? triple.size() : 1;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // An escaped character never ends the string; an escaped line feed still counts a line.
      if (c == '\\' && quote == '"' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') {
        pos_ += 2;
        continue;
      }
      if (c == quote) {
        if (!multi) {
          ++pos_;
          return;
        }
        std::size_t run = 1;
        while (run < 5 && pos_ + run < text_.size() && text_[pos_ + run] == quote) ++run;
        pos_ += run;
        if (run >= 3) return;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;
        ++line_;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::vector<Frame> frames_;
  std::size_t header_depth_ = 0;   // the level of the last table header
  bool reading_key_ = true;        // the innermost table (top level or inline) is reading a key
  std::size_t dots_ = 0;           // dots in the key being read
  std::size_t key_dots_ = 0;       // dots in the key whose value is being read
  std::size_t part_start_ = 0;     // where the header's current part begins
  std::string header_path_;        // the parts of the header being read so far
  std::size_t header_arrays_ = 0;  // the parts of that header that name arrays of tables
  std::set<std::string, std::less<>> arrays_of_tables_;  // the `[[name]]` paths within reach
};

}  // namespace

std::optional<std::string> too_deeply_nested(std::string_view text) {
  return NestingScanner(text).run();
}

}  // namespace korvel_sign_core::config::detail
