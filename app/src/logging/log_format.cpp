#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <variant>

#include "korvel_sign_core/utf8.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"

namespace korvel_signing_agent_lib::logging {

namespace utf8 = korvel_sign_core::utf8;

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// How a level reads in a line, padded to five columns, and its colour on a terminal.
struct LevelLook {
  std::string_view text;
  std::string_view color;
};

LevelLook level_look(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return {"ERROR", "\x1b[31m"};
    case log::Level::Warn:
      return {" WARN", "\x1b[33m"};
    case log::Level::Info:
      return {" INFO", "\x1b[32m"};
    case log::Level::Debug:
      return {"DEBUG", "\x1b[34m"};
    case log::Level::Trace:
      break;
  }
  return {"TRACE", "\x1b[35m"};
}

// The invisible formatting characters (soft hyphen, zero-width and bidirectional controls, the
// bidirectional isolates, line and paragraph separators, byte order mark), written as \u{…}
// inside quoted texts: a bidirectional control or isolate in a service's text would otherwise
// reorder what a reader of the log sees after it, and an invisible one would hide a difference.
bool invisible_format(char32_t c) {
  return c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Bare text (the message, display values and field names). Every control character is
// escaped, so that no text, whatever its origin, can end the line early or drive a terminal:
// line feed, carriage return and tab as \n, \r and \t, the other C0 controls, DEL and the C1
// controls as \x and two lower-case hexadecimal digits, and the Unicode line and paragraph
// separators as \u{2028} and \u{2029}. Everything else is written as it is.
void append_bare(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Step d = utf8::decode_step(text.substr(i));
    const char32_t c = d.value;
    if (!d.valid) {
      out.append(utf8::kReplacement);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
    } else if (c == 0x2028 || c == 0x2029) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
}

// Characters written as \u{…} inside quoted texts: the controls and the invisible formatting
// characters.
bool escaped_in_quotes(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || invisible_format(c);
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const utf8::Step d = utf8::decode_step(text.substr(i));
    const char32_t c = d.value;
    if (!d.valid) {
      out.append(utf8::kReplacement);
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == 0) {
      out.append("\\0");
    } else if (escaped_in_quotes(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  out.push_back('"');
}

void append_value(std::string& out, const log::Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, log::Display>) {
          append_bare(out, v.text);
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) {
            out.append("NaN");
          } else if (std::isinf(v)) {
            out.append(v > 0 ? "inf" : "-inf");
          } else {
            fmt::format_to(std::back_inserter(out), "{}", v);
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value);
}

}  // namespace

std::string format_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(when).time_since_epoch().count();
  // Floor division, so that moments before 1970 keep a non-negative fraction.
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr || tm.tm_year < -1900 || tm.tm_year > 9999 - 1900) {
    return "<unknown time>";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

void format_line(std::string& out, const log::Event& event,
                 std::chrono::system_clock::time_point when, bool color) {
  if (color) out.append(kDim);
  out.append(format_timestamp(when));
  if (color) out.append(kReset);
  out.push_back(' ');
  const LevelLook look = level_look(event.level);
  if (color) out.append(look.color);
  out.append(look.text);
  if (color) out.append(kReset);
  out.push_back(' ');
  append_bare(out, event.message);
  for (const log::Field& field : event.fields) {
    if (!field.value) continue;
    out.push_back(' ');
    if (color) out.append(kItalic);
    append_bare(out, field.name);
    if (color) {
      out.append(kReset);
      out.append(kDim);
    }
    out.push_back('=');
    if (color) out.append(kReset);
    append_value(out, *field.value);
  }
  out.push_back('\n');
}

}  // namespace korvel_signing_agent_lib::logging
