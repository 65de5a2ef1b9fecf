#pragma once

// Semantic versions (semver.org 2.0.0): parsing and ordering, for the self-updater's comparison
// of a published version with the running one.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers ("rc", "1" for "-rc.1")
  std::vector<std::string> build;  // build-metadata identifiers ("-" ... "+build.5")

  // The strict form MAJOR.MINOR.PATCH[-PRE][+BUILD]: numbers without leading zeros,
  // identifiers of [0-9A-Za-z-], not empty, numeric pre-release identifiers without leading
  // zeros. Anything else is nullopt.
  static std::optional<SemVer> parse(std::string_view text);

  std::string to_string() const;

  // Major, minor and patch numerically; then the pre-release as semver 2.0 orders it (a version
  // with one sorts before the same version without; identifiers compared left to right,
  // numeric ones numerically and below alphanumeric ones, which compare in ASCII order; a
  // shorter list that is a prefix of a longer one sorts first); then the build metadata: none
  // sorts before any, and the identifiers compare like pre-release ones. Equal only when the
  // texts are equal.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

}  // namespace korvel_updater
