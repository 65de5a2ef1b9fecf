// How deeply a TOML text nests, measured before the TOML reader sees it. The reader builds a
// table for every part of a dotted key and walks that chain recursively, so a key of tens of
// thousands of parts (`a.a.a…`) overflows the stack. Both of our files hold only top-level keys
// with flat values; anything nested past a small depth is refused without being parsed.

#include <fmt/format.h>

#include <vector>

#include "config/detail.hpp"

namespace korvel_sign_core::config::detail {

namespace {

// Walks the text with just enough of TOML's grammar to tell keys, brackets and braces from the
// insides of strings and comments. The depth it measures never undercounts what the reader
// builds: every dot of a key adds a level, every table header, array and inline table adds one,
// and a value sits below the key that holds it. (A dot inside a bare value, say 1.5, counts too;
// that only overcounts by one.)
class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : text_(text) {}

  std::optional<std::string> run() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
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
          dots_ = 0;
          if (frames_.empty()) {
            key_dots_ = 0;
            after_equals_ = false;
          }
          break;
        case '.':
          ++dots_;
          if (auto too_deep = check(top() + dots_ + 1)) return too_deep;
          break;
        case '=':
          key_dots_ = dots_;
          dots_ = 0;
          after_equals_ = true;
          break;
        case ',':
          dots_ = 0;
          key_dots_ = 0;
          break;
        case '[':
        case '{': {
          const bool header = c == '[' && frames_.empty() && !after_equals_;
          std::size_t depth = (header ? 0 : top() + key_dots_) + 1;
          // `[[name]]`: an array of tables, one level more than a table.
          if (header && pos_ + 1 < text_.size() && text_[pos_ + 1] == '[') {
            ++pos_;
            ++depth;
          }
          frames_.push_back({depth, header});
          if (auto too_deep = check(depth)) return too_deep;
          dots_ = 0;
          key_dots_ = 0;
          break;
        }
        case ']':
        case '}':
          if (!frames_.empty()) {
            const Frame frame = frames_.back();
            frames_.pop_back();
            if (frame.header) {
              header_depth_ = frame.depth + dots_;
              if (pos_ + 1 < text_.size() && text_[pos_ + 1] == ']') ++pos_;
            }
          }
          dots_ = 0;
          key_dots_ = 0;
          break;
        default:
          break;
      }
      ++pos_;
    }
    return std::nullopt;
  }

 private:
  struct Frame {
    std::size_t depth;
    bool header;
  };

  std::size_t top() const { return frames_.empty() ? header_depth_ : frames_.back().depth; }

  std::optional<std::string> check(std::size_t depth) const {
    if (depth <= kMaxNesting) return std::nullopt;
    return fmt::format("nested deeper than {} levels at line {}, column {}", kMaxNesting, line_,
                       pos_ - line_start_ + 1);
  }

  void skip_to_line_end() {
    while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  }

  // Skips a basic ("…", """…""") or literal ('…', '''…''') string. A single-line string also
  // ends at a line feed (the reader refuses it there); multi-line ones count their lines.
  void skip_string(char quote) {
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    const bool multi = text_.substr(pos_).starts_with(triple);
    const std::string_view end = multi ? triple : triple.substr(0, 1);
    pos_ += end.size();
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // An escaped character never ends the string; an escaped line feed still counts a line.
      if (c == '\\' && quote == '"' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') {
        pos_ += 2;
        continue;
      }
      if (c == '\n') {
        if (!multi) return;
        ++line_;
        line_start_ = pos_ + 1;
      } else if (text_.substr(pos_).starts_with(end)) {
        pos_ += end.size();
        return;
      }
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::vector<Frame> frames_;
  std::size_t header_depth_ = 0;  // the levels of the last table header
  std::size_t dots_ = 0;          // dots in the key being read
  std::size_t key_dots_ = 0;      // dots in the key whose value is being read
  bool after_equals_ = false;     // a top-level value is being read
};

}  // namespace

std::optional<std::string> too_deeply_nested(std::string_view text) {
  return NestingScanner(text).run();
}

}  // namespace korvel_sign_core::config::detail
