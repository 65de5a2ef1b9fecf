// Built twice: KORVEL_BENCH_ARM names the arm (ours or baseline); the baseline build also renames
// the namespace korvel_sign_core, so that both url modules live in one executable.

#include "arm.hpp"

#include "korvel_sign_core/url/url.hpp"

#define KORVEL_BENCH_CONCAT2(a, b) a##b
#define KORVEL_BENCH_CONCAT(a, b) KORVEL_BENCH_CONCAT2(a, b)

std::size_t KORVEL_BENCH_CONCAT(KORVEL_BENCH_ARM, _parse)(const std::string& origin) {
  const auto url = korvel_sign_core::url::Url::parse(origin);
  return url ? url->href().size() : 0;
}

std::string KORVEL_BENCH_CONCAT(KORVEL_BENCH_ARM, _href)(const std::string& origin) {
  const auto url = korvel_sign_core::url::Url::parse(origin);
  return url ? url->href() : "(failure)";
}
