/*
 * Turns a comma-separated list of log directives into a filter that decides which events pass.
 * Each item is a bare level or target=level, and one bad item refuses the whole text, in which
 * case the environment entry point falls back to info. Directives are kept sorted with the longest
 * target first, an order the event check relies on.
 */
#include <algorithm>
#include <cstdlib>

#include "korvel_base/ascii.hpp"
#include "korvel_sign_core/utf8.hpp"
#include "korvel_signing_agent_lib/logging/logging.hpp"

namespace korvel_signing_agent_lib::logging {

namespace utf8 = korvel_sign_core::utf8;

namespace {

using korvel_base::trim_blanks;

constexpr int kOff = 0;

// Only `a` is lowered, so `b` must already be in lower case, as the names in kLevels are.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == y;
         });
}

std::optional<int> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"off", kOff},
      {"error", static_cast<int>(log::Level::Error)},
      {"warn", static_cast<int>(log::Level::Warn)},
      {"info", static_cast<int>(log::Level::Info)},
      {"debug", static_cast<int>(log::Level::Debug)},
      {"trace", static_cast<int>(log::Level::Trace)},
  };
  for (const auto& [name, level] : kLevels) {
    if (iequals(s, name)) return level;
  }
  return std::nullopt;
}

// A target is a module path such as "korvel_sign_core::pkcs11".
bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    const auto comma = directives.find(',');
    const std::string_view part = trim_blanks(directives.substr(0, comma));
    // An empty part, such as the one after a trailing comma, is skipped rather than refused.
    if (!part.empty()) {
      Directive d;
      const auto eq = part.find('=');
      std::optional<int> level;
      // A bare level keeps the empty target, a prefix of every target, and so acts as the default:
      // "warn,app=debug" gives debug to "app::x" and warn to the rest.
      if (eq == std::string_view::npos) {
        level = parse_level(part);
      } else {
        const std::string_view target = trim_blanks(part.substr(0, eq));
        if (!valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        level = parse_level(trim_blanks(part.substr(eq + 1)));
      }
      if (!level) return std::nullopt;
      d.level = *level;
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& o) { return o.target == d.target; });
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::from_variable(std::optional<std::string_view> value) {
  if (value && utf8::is_valid(*value)) {
    if (auto parsed = parse(*value)) return std::move(*parsed);
  }
  // The literal is a valid level, so this parse always yields a filter to dereference.
  return *parse("info");
}

Filter Filter::from_env() {
  const char* value = std::getenv(kFilterVariable);
  return from_variable(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  // Sorted longest target first, so the first match is the most specific one.
  for (const Directive& d : directives_) {
    // The match is a plain text prefix, not bounded at "::", so "app" also covers "apple". The
    // first match decides even when it refuses: no shorter target is tried after it.
    if (target.starts_with(d.target)) return static_cast<int>(level) <= d.level;
  }
  return false;
}

// An upper bound across all targets; empty when there are no directives or all of them are off.
std::optional<log::Level> Filter::max_level() const {
  int most = kOff;
  for (const Directive& d : directives_) most = std::max(most, d.level);
  if (most == kOff) return std::nullopt;
  return static_cast<log::Level>(most);
}

}  // namespace korvel_signing_agent_lib::logging
