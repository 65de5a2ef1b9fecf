#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <variant>

#include "korvel_base/escape.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"

namespace korvel_signing_agent_lib::logging {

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

// Bare text (the message, display values and field names): every control character is
// escaped, so that no text, whatever its origin, can end the line early or drive a terminal.
void append_bare(std::string& out, std::string_view text) {
  korvel_base::escape::append(out, text, korvel_base::escape::Style::Line);
}

// A text value, quoted: the controls and the invisible formatting characters are escaped too,
// since a bidirectional control or isolate in a service's text would otherwise reorder what a
// reader of the log sees after it, and an invisible one would hide a difference.
void append_quoted(std::string& out, std::string_view text) {
  korvel_base::escape::append(out, text, korvel_base::escape::Style::DebugVisible);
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
