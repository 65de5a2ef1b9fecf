#include "korvel_sign_core/url.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace korvel_sign_core::url {
namespace {

// The URL API's getters, computed from the accessors.
struct Getters {
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

Getters getters_of(const Url& url) {
  Getters g;
  g.href = url.href();
  g.protocol = std::string(url.scheme()) + ":";
  g.username = url.username();
  g.password = url.password();
  g.hostname = std::string(url.host().value_or(""));
  g.port = url.port() ? std::to_string(*url.port()) : "";
  g.host = url.host() ? (url.port() ? g.hostname + ":" + g.port : g.hostname) : "";
  g.pathname = url.path();
  const auto query = url.query();
  g.search = query && !query->empty() ? "?" + std::string(*query) : "";
  const auto fragment = url.fragment();
  g.hash = fragment && !fragment->empty() ? "#" + std::string(*fragment) : "";
  return g;
}

// Inputs of the shared conformance data that this parser deliberately does not pass.
const std::set<std::string> kKnownDifferences = {};

TEST(UrlConformanceTest, NullBaseCasesOfTheSharedData) {
  const std::filesystem::path file =
      std::filesystem::path(KORVEL_TESTDATA_DIR) / "wpt-url" / "urltestdata.json";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "no conformance data at " << file;
  std::ifstream stream(file);
  const auto cases = nlohmann::json::parse(stream);

  int run = 0, skipped = 0;
  for (const auto& entry : cases) {
    if (!entry.is_object() || !entry.contains("base") || !entry["base"].is_null()) continue;
    const std::string input = entry["input"].get<std::string>();
    if (kKnownDifferences.count(input) != 0) {
      ++skipped;
      continue;
    }
    ++run;
    SCOPED_TRACE("input: " + input);
    const auto parsed = Url::parse(input);
    if (entry.value("failure", false)) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    if (!parsed.has_value()) {
      ADD_FAILURE() << "failed: " << parsed.error();
      continue;
    }
    const Getters g = getters_of(*parsed);
    EXPECT_EQ(g.href, entry["href"].get<std::string>());
    EXPECT_EQ(g.protocol, entry["protocol"].get<std::string>());
    EXPECT_EQ(g.username, entry["username"].get<std::string>());
    EXPECT_EQ(g.password, entry["password"].get<std::string>());
    EXPECT_EQ(g.host, entry["host"].get<std::string>());
    EXPECT_EQ(g.hostname, entry["hostname"].get<std::string>());
    EXPECT_EQ(g.port, entry["port"].get<std::string>());
    EXPECT_EQ(g.pathname, entry["pathname"].get<std::string>());
    EXPECT_EQ(g.search, entry["search"].get<std::string>());
    EXPECT_EQ(g.hash, entry["hash"].get<std::string>());
  }
  RecordProperty("cases_run", run);
  RecordProperty("cases_skipped", skipped);
  std::cout << "null-base cases run: " << run << ", skipped: " << skipped << "\n";
}

}  // namespace
}  // namespace korvel_sign_core::url
