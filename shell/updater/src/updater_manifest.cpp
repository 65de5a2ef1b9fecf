/*
 * Turns the update server's JSON into a Manifest and fills placeholders in endpoint URLs.
 * parse_manifest works from the top-level fields down to the package chosen for the platform and
 * returns at the first problem, so a caller gets either a Manifest with version, url and signature
 * set or a text saying what was wrong. Malformed JSON and wrong types travel through Result as
 * well, not as exceptions. The functions share no state between calls.
 */
#include "updater_manifest.hpp"

#include <nlohmann/json.hpp>

namespace korvel_updater::detail {
namespace {

using nlohmann::json;

// Searching resumes after the inserted text, so a `to` that contains `from` is not matched again
// and the loop ends. `from` must not be empty, because an empty string matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Fails when fewer than `n` characters remain, so callers need no length check of their own. Use
// `value` only after true: a non-digit midway leaves a partial number.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// `month` must already be 1 to 12, as it indexes the table. February has 28 days in 1900 but 29 in
// 2000.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A string member: its text, nullopt when absent or null, or an error for another type.
korvel_base::Result<std::optional<std::string>, std::string> optional_text(const json& object,
                                                                           const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    // A bare std::string could also convert to the optional success value, so `unexpected` marks
    // this text as the error.
    return korvel_base::unexpected(std::string("invalid value for `") + key +
                                   "`: expected a string, found " + it->type_name());
  }
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  // full-date "T" full-time; full-time = HH:MM:SS[.frac] ("Z" / ("+" / "-") HH:MM)
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test must come before s[4] and the later indexing; 20 is the length of the shortest
  // form, "2024-05-01T12:00:00Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return false;
  }
  // Second 60 is allowed because RFC 3339 permits leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  // Index 19 is the first character after the seconds: a fraction, "Z" or an offset sign.
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at >= s.size()) return false;
  if (s[at] == 'Z' || s[at] == 'z') return at + 1 == s.size();
  if (s[at] != '+' && s[at] != '-') return false;
  int off_hour = 0, off_minute = 0;
  // An offset such as "+03:00" takes six characters, so the length test both keeps s[at + 3] in
  // range and refuses trailing text.
  return at + 6 == s.size() && digits(s, at + 1, 2, off_hour) && s[at + 3] == ':' &&
         digits(s, at + 4, 2, off_minute) && off_hour <= 23 && off_minute <= 59;
}

std::string replace_placeholders(std::string url, const Placeholders& values) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"current_version", &values.current_version},
      {"target", &values.target},
      {"arch", &values.arch},
      {"bundle_type", &values.bundle_type},
  };
  for (const auto& [name, value] : names) {
    replace_all(url, "%7B%7B" + std::string(name) + "%7D%7D", *value);
  }
  for (const auto& [name, value] : names) {
    replace_all(url, "{{" + std::string(name) + "}}", *value);
  }
  return url;
}

korvel_base::Result<Manifest, std::string> parse_manifest(std::string_view body,
                                                          std::string_view platform,
                                                          std::string_view bundle_type) {
  // With exceptions turned off, a syntax error yields a discarded value, which the next line
  // tests.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::string("the update manifest is not valid JSON");
  if (!doc.is_object()) return std::string("the update manifest is not a JSON object");

  Manifest m;
  // Presence decides, not content: a null "version" does not fall back to "name" and ends in the
  // error below.
  const char* version_key = doc.contains("version") ? "version" : "name";
  auto version = optional_text(doc, version_key);
  if (!version) return std::move(version).error();
  if (!*version) return std::string("the `version` field was not set on the updater response");
  m.version = **version;

  auto notes = optional_text(doc, "notes");
  if (!notes) return std::move(notes).error();
  m.notes = *notes;

  if (const auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) {
      return std::string("invalid value for `pub_date`: expected a string, found ") +
             it->type_name();
    }
    m.pub_date = it->get<std::string>();
    if (!is_rfc3339(*m.pub_date)) {
      return "invalid value for `pub_date`: \"" + *m.pub_date +
             "\" is not an RFC 3339 date and time";
    }
  }

  // Points into `doc`, which outlives every use; the strings are copied into `m`. Without
  // "platforms", the top-level object is itself the package.
  const json* package = &doc;
  if (const auto it = doc.find("platforms"); it != doc.end()) {
    if (!it->is_object()) return std::string("invalid value for `platforms`: expected an object");
    const std::string plain(platform);
    const std::string with_bundle = plain + "-" + std::string(bundle_type);
    // For "linux-x86_64" and "tarball", "linux-x86_64-tarball" wins over "linux-x86_64". If the
    // winner is not an object, the plain key is not tried.
    if (const auto p = it->find(with_bundle); p != it->end()) {
      package = &*p;
    } else if (const auto q = it->find(plain); q != it->end()) {
      package = &*q;
    } else {
      return "the platform `" + plain + "` was not found in the response `platforms` object";
    }
    if (!package->is_object()) {
      return "invalid value for the platform `" + plain + "`: expected an object";
    }
  }
  auto url = optional_text(*package, "url");
  if (!url) return std::move(url).error();
  if (!*url) return std::string("the `url` field was not set on the updater response");
  m.url = **url;
  auto signature = optional_text(*package, "signature");
  if (!signature) return std::move(signature).error();
  if (!*signature) {
    return std::string("the `signature` field was not set on the updater response");
  }
  m.signature = **signature;
  return m;
}

}  // namespace korvel_updater::detail
